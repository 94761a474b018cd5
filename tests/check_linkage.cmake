# Fails when PROGRAM needs a C++ runtime library at run time.
execute_process(COMMAND readelf -d ${PROGRAM}
  OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "readelf -d ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dynamic}")
message(STATUS "${PROGRAM} needs: ${needed}")
foreach(library libstdc\\+\\+ libm\\. libgcc_s)
  if(needed MATCHES "${library}")
    message(FATAL_ERROR "${PROGRAM} must not need ${library}: ${needed}")
  endif()
endforeach()
