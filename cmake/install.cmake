# Install rules, in three components that become the three Debian packages:
#   plugin  the module in its plug-in directory
#   tool    the tqser tool, its manual page and its bash completion
#   dev     the headers, tqser.pc and the CMake package files
include(CMakePackageConfigHelpers)

# The module is loaded, never executed: no execute bit.
install(TARGETS tqSer
  LIBRARY DESTINATION ${TQSER_INSTALL_PLUGINDIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  COMPONENT plugin)
install(TARGETS tqser RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES include/ISerBase.h include/ISerManager.h include/SocketHandle.h include/tqSerApi.h
  DESTINATION ${TQSER_INSTALL_INCLUDEDIR} COMPONENT dev)

# The release entry of this version in NEWS.md: its date goes into the
# manual page and the Debian changelog.
file(STRINGS ${PROJECT_SOURCE_DIR}/NEWS.md TQSER_RELEASE_HEADING
  REGEX "^## ${PROJECT_VERSION} \\([0-9]+-[0-9]+-[0-9]+\\)$")
if(NOT TQSER_RELEASE_HEADING MATCHES "\\(([0-9-]+)\\)")
  message(FATAL_ERROR "NEWS.md has no heading '## ${PROJECT_VERSION} (YYYY-MM-DD)' for the version of project()")
endif()
set(TQSER_RELEASE_DATE ${CMAKE_MATCH_1})

set(TQSER_DOC_DIR ${CMAKE_BINARY_DIR}/doc)
configure_file(docs/tqser.1.in ${TQSER_DOC_DIR}/tqser.1 @ONLY)

# Compressed as Debian wants them: maximal, without name or time stamp.
add_custom_command(OUTPUT ${TQSER_DOC_DIR}/tqser.1.gz
  COMMAND gzip -9n -c tqser.1 > tqser.1.gz
  DEPENDS ${TQSER_DOC_DIR}/tqser.1 WORKING_DIRECTORY ${TQSER_DOC_DIR} VERBATIM)
add_custom_command(OUTPUT ${TQSER_DOC_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DNEWS=${PROJECT_SOURCE_DIR}/NEWS.md -DVERSION=${PROJECT_VERSION}
          -DDATE=${TQSER_RELEASE_DATE} "-DMAINTAINER=${TQSER_MAINTAINER}"
          -DOUT=${TQSER_DOC_DIR}/changelog -P ${PROJECT_SOURCE_DIR}/cmake/changelog.cmake
  COMMAND gzip -9n -f changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/NEWS.md ${PROJECT_SOURCE_DIR}/cmake/changelog.cmake
  WORKING_DIRECTORY ${TQSER_DOC_DIR} VERBATIM)
add_custom_target(tqser_docs ALL DEPENDS ${TQSER_DOC_DIR}/tqser.1.gz ${TQSER_DOC_DIR}/changelog.gz)

# The licence in Debian's machine-readable copyright format.
file(READ LICENSE TQSER_LICENSE_TEXT)
string(REGEX REPLACE "^MIT License\n\n[^\n]*\n\n" "" TQSER_LICENSE_TEXT "${TQSER_LICENSE_TEXT}")
string(REGEX REPLACE "\n+$" "" TQSER_LICENSE_TEXT "${TQSER_LICENSE_TEXT}")
string(REPLACE "\n\n" "\n.\n" TQSER_LICENSE_TEXT "${TQSER_LICENSE_TEXT}")
string(REPLACE "\n" "\n " TQSER_LICENSE_TEXT " ${TQSER_LICENSE_TEXT}")
string(SUBSTRING ${TQSER_RELEASE_DATE} 0 4 TQSER_RELEASE_YEAR)
configure_file(cmake/templates/copyright.in ${TQSER_DOC_DIR}/copyright @ONLY)
# The tool's package also holds the bundled xterm.js: its holders, same licence.
set(TQSER_COPYRIGHT_tool ${TQSER_DOC_DIR}/copyright)
if(TQSER_WEB_XTERM)
  configure_file(cmake/templates/copyright-xterm.in ${TQSER_DOC_DIR}/copyright-xterm @ONLY)
  file(READ ${TQSER_DOC_DIR}/copyright ours)
  file(READ ${TQSER_DOC_DIR}/copyright-xterm theirs)
  # Before the licence's text, which every stanza names.
  string(REPLACE "\n\nLicense: Expat\n " "\n${theirs}\nLicense: Expat\n " tool_copyright "${ours}")
  file(WRITE ${TQSER_DOC_DIR}/tool/copyright "${tool_copyright}")
  set(TQSER_COPYRIGHT_tool ${TQSER_DOC_DIR}/tool/copyright)
endif()

install(FILES ${TQSER_DOC_DIR}/tqser.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES docs/tqser.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME tqser COMPONENT tool)
# The service: its unit, and an example of its file that serves nothing.
# Under a prefix /usr (the package's) they go to /etc and /lib, else under
# the prefix itself.
install(CODE "
  set(tqser_root \"\${CMAKE_INSTALL_PREFIX}\")
  get_filename_component(tqser_top \"\${tqser_root}\" NAME)
  if(tqser_top STREQUAL usr)
    get_filename_component(tqser_root \"\${tqser_root}\" DIRECTORY)
    string(REGEX REPLACE \"/$\" \"\" tqser_root \"\${tqser_root}\")
  endif()
  file(INSTALL DESTINATION \"\${tqser_root}/lib/systemd/system\" TYPE FILE
       FILES \"${PROJECT_SOURCE_DIR}/service/tqser.service\")
  file(INSTALL DESTINATION \"\${tqser_root}/etc/tqser\" TYPE FILE
       FILES \"${PROJECT_SOURCE_DIR}/service/tqser.conf\")" COMPONENT tool)
foreach(component plugin dev)
  set(TQSER_COPYRIGHT_${component} ${TQSER_DOC_DIR}/copyright)
endforeach()
foreach(component plugin tool dev)
  install(FILES ${TQSER_COPYRIGHT_${component}} ${TQSER_DOC_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TQSER_PACKAGE_${component}} COMPONENT ${component})
endforeach()

# pkg-config: written at install time, when the prefix is known (cpack
# installs to /usr, cmake --install --prefix wherever it is told).
set(TQSER_PREFIX @TQSER_PREFIX@)
configure_file(cmake/templates/tqser.pc.in ${CMAKE_BINARY_DIR}/pc/tqser.pc.in @ONLY)
install(CODE "
  set(TQSER_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_BINARY_DIR}/pc/tqser.pc.in\" \"${CMAKE_BINARY_DIR}/pc/tqser.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${TQSER_INSTALL_ARCHLIBDIR}/pkgconfig\"
       TYPE FILE FILES \"${CMAKE_BINARY_DIR}/pc/tqser.pc\")" COMPONENT dev)

# find_package(tqser): the target tqser::headers and the module's path in
# TQSER_PLUGIN; relative to the package files, so any prefix works.
set(TQSER_CMAKE_DIR ${TQSER_INSTALL_ARCHLIBDIR}/cmake/tqser)
configure_package_config_file(cmake/templates/tqserConfig.cmake.in ${CMAKE_BINARY_DIR}/cmake/tqserConfig.cmake
  INSTALL_DESTINATION ${TQSER_CMAKE_DIR}
  PATH_VARS TQSER_INSTALL_INCLUDEDIR TQSER_INSTALL_PLUGINDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/tqserConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/tqserConfig.cmake ${CMAKE_BINARY_DIR}/cmake/tqserConfigVersion.cmake
  DESTINATION ${TQSER_CMAKE_DIR} COMPONENT dev)
