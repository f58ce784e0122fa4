# The manual page and the bash completion against what 'tqser --help' lists.
set(TQSER_DOC_CHECK sh ${CMAKE_CURRENT_SOURCE_DIR}/doc_check.sh)
add_test(NAME tool_manpage_commands
  COMMAND ${TQSER_DOC_CHECK} help-in-man ${PROJECT_SOURCE_DIR}/docs/tqser.1.in ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:tqser>)
add_test(NAME tool_completion_commands
  COMMAND ${TQSER_DOC_CHECK} completion ${PROJECT_SOURCE_DIR}/docs/tqser.bash-completion ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:tqser>)
# The other direction: the manual page describes no command the tool lacks.
add_test(NAME tool_manpage_no_stale_commands
  COMMAND ${TQSER_DOC_CHECK} man-in-help ${PROJECT_SOURCE_DIR}/docs/tqser.1.in ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:tqser>)

# The README shows examples/host.cpp whole; it must be the file that CI builds.
add_test(NAME readme_host_example
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/doc_check.sh readme-example ${PROJECT_SOURCE_DIR}/README.md
          ${PROJECT_SOURCE_DIR}/examples/host.cpp)
