# The program built against musl in place of glibc, with the C++ compiler
# and musl-tools' specs file (Debian's musl-gcc is for C alone). The specs
# file puts musl's headers, start files and libc in place of glibc's; the
# C++ library's C wrapper headers (<cstdio>, <cerrno>: the program uses no
# more of it) come from libstdc++, and test glibc's __GLIBC_PREREQ, which
# musl lacks. Only the program is built so: the suite stays a glibc program.
set(musl_triple ${CMAKE_SYSTEM_PROCESSOR}-linux-musl)
set(musl_specs /usr/lib/${musl_triple}/musl-gcc.specs)
if(NOT EXISTS ${musl_specs})
  message(FATAL_ERROR "no ${musl_specs}: musl needs Debian's musl-tools")
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "musl's specs file needs g++, not ${CMAKE_CXX_COMPILER_ID}")
endif()
string(REGEX MATCH "^[0-9]+" gcc_major ${CMAKE_CXX_COMPILER_VERSION})

function(musl_program target)
  target_compile_options(${target} PRIVATE "SHELL:-specs ${musl_specs}"
    -nostdinc++
    "SHELL:-isystem /usr/include/c++/${gcc_major}"
    "SHELL:-isystem /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/c++/${gcc_major}"
    "-D__GLIBC_PREREQ(major,minor)=0")
  # g++ links libstdc++, glibc's, which a musl program cannot load and
  # needs nothing of: only what is used is needed.
  target_link_options(${target} PRIVATE "SHELL:-specs ${musl_specs}"
    -Wl,--as-needed)
  # The specs file links no static PIE: plain -static.
  if(PTRACE_STATIC)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()
