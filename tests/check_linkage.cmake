# Fails when PROGRAM needs a C++ runtime library at run time, or, with
# STATIC set, when it needs a dynamic loader at all.
execute_process(COMMAND readelf -d -l ${PROGRAM}
  OUTPUT_VARIABLE headers RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "readelf -d -l ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${headers}")
message(STATUS "${PROGRAM} needs: ${needed}")
foreach(library libstdc++ libm libgcc_s)
  string(FIND "${needed}" "[${library}." at)
  if(at GREATER -1)
    message(FATAL_ERROR "${PROGRAM} must not need ${library}: ${needed}")
  endif()
endforeach()
if(STATIC AND (needed OR headers MATCHES "INTERP"))
  message(FATAL_ERROR "${PROGRAM} is not static: ${needed}")
endif()
