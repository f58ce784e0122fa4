# cmake -DBUILD_DIR=... -DSTAGE=... [-DEMULATOR=a|b|c] -P tool_installed_layout.cmake
# Installs into a private prefix and runs the installed tool from there.
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
file(GLOB modules ${STAGE}/lib*/tqser/tqSer.so ${STAGE}/lib/*/tqser/tqSer.so)
file(GLOB headers ${STAGE}/include/tqser/*.h)
if(NOT modules OR NOT EXISTS ${STAGE}/include/tqser/ISerManager.h OR NOT EXISTS ${STAGE}/include/tqser/ISerBase.h)
  message(FATAL_ERROR "installed layout incomplete: module '${modules}' headers '${headers}'")
endif()
if(EXISTS ${STAGE}/bin/tqSer.so)
  message(FATAL_ERROR "the module must not sit beside the installed tool")
endif()
string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} ${STAGE}/bin/tqser info
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "module: +${STAGE}/lib[^\n]*/tqser/tqSer.so")
  message(FATAL_ERROR "installed tool did not load its module (${rc}):\n${out}${err}")
endif()
file(REMOVE_RECURSE ${STAGE})
