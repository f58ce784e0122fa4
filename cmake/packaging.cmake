# Installation and Debian packages: the module in its plug-in directory, the
# interface headers under include/tqser, the tool in bin.
include(GNUInstallDirs)

install(TARGETS tqSer
  LIBRARY DESTINATION ${TQSER_PLUGIN_DIR} COMPONENT runtime)
install(TARGETS tqser
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
file(GLOB TQSER_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${TQSER_PUBLIC_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tqser COMPONENT runtime)

# The package architecture follows the target, not the build machine.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(TQSER_DEB_ARCH armhf)
else()
  find_program(TQSER_DPKG dpkg)
  if(TQSER_DPKG)
    execute_process(COMMAND ${TQSER_DPKG} --print-architecture
      OUTPUT_VARIABLE TQSER_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(NOT TQSER_DEB_ARCH)
    set(TQSER_DEB_ARCH amd64)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tqser)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Plug-in module for serial, network and digital I/O devices, with its host tool")
set(CPACK_PACKAGE_CONTACT "tqSer maintainers <tqser@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TQSER_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6, libgcc-s1")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# Test binaries and the test framework are never packaged.
set(CPACK_COMPONENTS_ALL runtime)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
include(CPack)
