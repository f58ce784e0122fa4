# Installed layout. The module is a plug-in, not a library to link: it goes
# to a directory of its own under Debian's multiarch library directory, so
# that the packages of several architectures install side by side.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(TQSER_DEFAULT_PLUGINDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/tqser)
  set(TQSER_DEFAULT_ARCHLIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(TQSER_DEFAULT_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/tqser)
  set(TQSER_DEFAULT_ARCHLIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()
set(TQSER_INSTALL_PLUGINDIR ${TQSER_DEFAULT_PLUGINDIR} CACHE STRING
  "Plug-in directory, relative to the prefix")
set(TQSER_INSTALL_ARCHLIBDIR ${TQSER_DEFAULT_ARCHLIBDIR} CACHE STRING
  "Directory of the pkg-config and CMake package files, relative to the prefix")
set(TQSER_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tqser)

# The tool finds the installed module through this path, relative to its
# own directory, whatever the prefix.
file(RELATIVE_PATH TQSER_MODULE_RELDIR /${CMAKE_INSTALL_BINDIR} /${TQSER_INSTALL_PLUGINDIR})
# The same for the web side's page files.
file(RELATIVE_PATH TQSER_WEB_RELDIR /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_DATADIR}/tqser/web)

# The Debian packages, one per install component, and who answers for them.
set(TQSER_PACKAGE_plugin tqser-plugin)
set(TQSER_PACKAGE_tool tqser)
set(TQSER_PACKAGE_dev tqser-dev)
set(TQSER_MAINTAINER "The tqSer developers <maintainers@tqser.org>" CACHE STRING
  "Maintainer of the Debian packages: name <address>")
