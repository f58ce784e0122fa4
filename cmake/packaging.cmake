# Debian packages, one per install component (see install.cmake):
#   cmake --build <dir> --target package   ->  <dir>/packages/*.deb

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
set(CPACK_PACKAGE_VENDOR "The tqSer developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TQSER_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Test binaries and the test framework are never packaged.
set(CPACK_COMPONENTS_ALL plugin tool dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TQSER_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SOURCE tqser)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: the packages of the libraries the binaries import, at the lowest
# versions that define every imported symbol, and the plug-in of this very
# version for the tool and the headers.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_TOOL_DEPENDS plugin)
set(CPACK_COMPONENT_DEV_DEPENDS plugin)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
# The service's file is the user's: an upgrade keeps the edited one.
file(WRITE ${CMAKE_BINARY_DIR}/deb-tool/conffiles "/etc/tqser/tqser.conf\n")
# The service is enabled, started, restarted on upgrade and stopped on
# removal, as Debian's helpers do it for a service.
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/deb-tool/conffiles
    ${PROJECT_SOURCE_DIR}/service/maint/postinst ${PROJECT_SOURCE_DIR}/service/maint/prerm
    ${PROJECT_SOURCE_DIR}/service/maint/postrm)
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS bash-completion)
# TLS (--tls-cert, --tls --connect) loads OpenSSL at its first use; the
# tool starts without it.
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS "libssl3, libmicrohttpd12")

foreach(component plugin tool dev)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${TQSER_PACKAGE_${component}})
endforeach()
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)

# The first line is the synopsis, the rest the extended description.
set(TQSER_DEB_ABOUT "tqSer.so is a plug-in module that a host program loads with dlopen to\n\
reach byte-stream devices through one interface: serial ports (termios),\n\
TCP client, UDP unicast and UDP broadcast endpoints, and a digital I/O\n\
driver node. It also exports a small BSD-socket toolkit.")
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION "plug-in module for serial, network and digital I/O devices\n\
${TQSER_DEB_ABOUT}\n\
.\n\
This package holds the module, in the plug-in directory of its\n\
architecture. Hosts find it with pkg-config or CMake (tqser-dev).")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "serial terminal, network bridge and line service over tqSer.so\n\
tqser drives serial, network and digital I/O devices through the tqSer.so\n\
module, as any host program does: it lists serial ports and the module's\n\
device identifiers, copies data between a device and standard input and\n\
output, and is an interactive terminal on a line. Its bridge serves a line\n\
to TCP clients, raw or over RFC 2217 (the clients set the line's speed and\n\
framing), to a server it dials, or to programs through a pseudo-terminal;\n\
its service (tqser.service) runs the bridges of /etc/tqser/tqser.conf as one\n\
process, reloaded without disturbing unchanged lines.\n\
.\n\
${TQSER_DEB_ABOUT}")
set(CPACK_DEBIAN_DEV_DESCRIPTION "headers for hosts of the tqSer.so device module\n\
${TQSER_DEB_ABOUT}\n\
.\n\
This package holds the interface headers that a host compiles against, a\n\
pkg-config file (tqser.pc, with the module's path in the variable 'plugin')\n\
and CMake package files (find_package(tqser), target tqser::headers).")

if(CMAKE_CROSSCOMPILING)
  include(${CMAKE_CURRENT_LIST_DIR}/deb-cross-symbols.cmake)
endif()

include(CPack)
