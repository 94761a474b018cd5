# Cross-builds with clang for the Linux target named by PTRACE_TARGET (a
# GNU triple such as aarch64-linux-gnu), against Debian's cross sysroot
# packages (libc6-dev-ARCH-cross, libgcc-12-dev-ARCH-cross and
# libstdc++-12-dev-ARCH-cross), which clang finds under /usr/TRIPLE, and
# linked by PTRACE_LINKER (lld, or bfd from binutils-TRIPLE): tests/setup/configure
# takes both from tests/tables/architectures.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${PTRACE_TARGET}")
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${PTRACE_TARGET})
set(CMAKE_EXE_LINKER_FLAGS_INIT -fuse-ld=${PTRACE_LINKER})
set(CMAKE_FIND_ROOT_PATH /usr/${PTRACE_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# glibc's MIPS objects ask for an executable stack (for kernels before 4.8,
# whose FPU emulator ran code on it), and bfd grants it: every thread's stack
# would then be made executable with an mprotect that no other architecture
# makes. Linux 4.8 and later need none.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips")
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-z,noexecstack")
endif()
