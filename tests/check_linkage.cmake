# Fails when the program under test needs more than libc at run time. A
# program with no dynamic loader (INTERP) must need no library at all; one
# with a loader must need libc.so.6 alone. With STATIC set, the program must
# be static. PTRACE_TEST_PROGRAM, as for the behaviour suite, names another
# executable to check in place of PROGRAM.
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
