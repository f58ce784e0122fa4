# What every build of the module shares, the project's own and the fuzz
# project's: the language settings and the one list of the module's sources.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

get_filename_component(TQSER_ROOT_DIR ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(TQSER_MODULE_SOURCES
  tqSer.cpp
  SerManager.cpp
  SerBase.cpp
  SerCom.cpp
  SerNet.cpp
  SerNetIo.cpp
  SerDio.cpp
  SerUsb.cpp
  SocketHandle.cpp
  SocketNames.cpp
  SocketShims.cpp
  SysUtil.cpp)
list(TRANSFORM TQSER_MODULE_SOURCES PREPEND ${TQSER_ROOT_DIR}/src/)
