# Fails when the program under test needs more than libc at run time. A
# program with no dynamic loader (INTERP) must need no library at all; one
# with a loader must need libc.so.6 alone, and take from it only the
# functions that its steps call. With STATIC set, the program must be
# static. An executable that has a symbol table must have skip_by_default in
# it as a program-wide variable. PTRACE_TEST_PROGRAM, as for the behaviour
# suite, names another executable to check in place of PROGRAM.
cmake_minimum_required(VERSION 3.25)
if(DEFINED ENV{PTRACE_TEST_PROGRAM} AND NOT "$ENV{PTRACE_TEST_PROGRAM}" STREQUAL "")
  set(PROGRAM "$ENV{PTRACE_TEST_PROGRAM}")
  set(STATIC OFF)
endif()
execute_process(COMMAND readelf -d -l ${PROGRAM}
  OUTPUT_VARIABLE headers RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "readelf -d -l ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${headers}")
string(REGEX REPLACE "Shared library: \\[([^]]*)\\]" "\\1" needed "${needed}")
string(FIND "${headers}" "Requesting program interpreter" interp)
message(STATUS "${PROGRAM} needs: ${needed}")
if(interp EQUAL -1)
  if(needed)
    message(FATAL_ERROR "${PROGRAM} has no loader but needs: ${needed}")
  endif()
elseif(STATIC)
  message(FATAL_ERROR "${PROGRAM} is not static: it has a loader and needs ${needed}")
elseif(NOT needed STREQUAL "libc.so.6")
  message(FATAL_ERROR "${PROGRAM} must need libc.so.6 alone, not: ${needed}")
endif()

# What the program may take from libc: the functions of its steps, and what
# the toolchain's start-up and a hardened build refer to. Any other (malloc,
# getenv, fopen, isatty, setlocale, sleep, alarm, signal, umask...) is a call
# the program has no business making.
set(allowed_imports
  # the steps
  pthread_create pthread_join poll ptrace syscall fork execv waitpid puts
  setvbuf stdout perror exit __errno_location
  # the toolchain's start-up and shut-down (aarch64's start file calls
  # abort should __libc_start_main return), and stack protection
  __libc_start_main abort __cxa_finalize __gmon_start__
  _ITM_deregisterTMCloneTable _ITM_registerTMCloneTable __stack_chk_fail)
execute_process(COMMAND readelf --dyn-syms -W ${PROGRAM}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "readelf --dyn-syms ${PROGRAM} failed")
endif()
string(REGEX MATCHALL " UND [^\n]+" imports "${symbols}")
set(unexpected "")
foreach(import IN LISTS imports)
  string(REGEX REPLACE " UND ([^@ ]+).*" "\\1" name "${import}")
  if(NOT name IN_LIST allowed_imports)
    list(APPEND unexpected ${name})
  endif()
endforeach()
if(unexpected)
  message(FATAL_ERROR "${PROGRAM} calls what its steps do not: ${unexpected}")
endif()

execute_process(COMMAND readelf -s -W ${PROGRAM} OUTPUT_VARIABLE table)
if(table MATCHES "Symbol table '.symtab'" AND
   NOT table MATCHES "OBJECT +(GLOBAL|LOCAL) +DEFAULT +[0-9]+ skip_by_default\n")
  message(FATAL_ERROR "${PROGRAM} has a symbol table but no program-wide "
    "skip_by_default in it")
endif()
