# The program built against musl in place of glibc: the C++ compiler run
# through musl-tools' musl-gcc, which hands it musl's headers, start files,
# libc and loader (it is written for gcc, the C compiler; REALGCC names the
# compiler it runs, here env, which then runs the C++ compiler CMake gives
# it). The C++ library's C wrapper headers (<cstdio>, <cerrno>: the program
# uses no more of it) come from libstdc++, and test glibc's __GLIBC_PREREQ,
# which musl lacks. Only the program is built so: the suite stays a glibc
# program.
find_program(PTRACE_MUSL_GCC musl-gcc)
if(NOT PTRACE_MUSL_GCC)
  message(FATAL_ERROR "no musl-gcc: musl needs Debian's musl-tools")
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "musl-gcc drives g++ alone, not ${CMAKE_CXX_COMPILER_ID}")
endif()
string(REGEX MATCH "^[0-9]+" gcc_major ${CMAKE_CXX_COMPILER_VERSION})

function(musl_program target)
  set(through_musl env REALGCC=env ${PTRACE_MUSL_GCC})
  set_target_properties(${target} PROPERTIES
    CXX_COMPILER_LAUNCHER "${through_musl}" CXX_LINKER_LAUNCHER "${through_musl}")
  target_compile_options(${target} PRIVATE -nostdinc++
    "SHELL:-isystem /usr/include/c++/${gcc_major}"
    "SHELL:-isystem /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/c++/${gcc_major}"
    "-D__GLIBC_PREREQ(major,minor)=0")
  # g++ links libstdc++, glibc's, which a musl program cannot load and
  # needs nothing of: only what is used is needed.
  target_link_options(${target} PRIVATE -Wl,--as-needed)
  # musl-gcc links no static PIE: plain -static.
  if(PTRACE_STATIC)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()
