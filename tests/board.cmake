# Tests that need the ARM board of scripts/board.sh: real 8250 UARTs, an
# FTDI converter and the peers behind them. Built in the ARM build, never
# registered with CTest; the board runs them after the suite.
if(NOT (CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm"))
  return()
endif()
set(TQSER_BOARD_TESTS board_line_test board_queue_test board_replug_test board_ports_test board_tool_test)
foreach(name ${TQSER_BOARD_TESTS})
  add_executable(${name} ${name}.cpp board/Board.cpp tool_run.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/board ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE tqser_support tqser_kit GTest::gtest_main)
  # The board runs ARM code itself: no emulator in front of the tool.
  target_compile_definitions(${name} PRIVATE TQSER_TOOL_PATH="$<TARGET_FILE:tqser>" TQSER_TOOL_EMULATOR="")
  add_dependencies(${name} tqser)
endforeach()
# The board runs these, one at a time, in this order.
list(TRANSFORM TQSER_BOARD_TESTS APPEND "\n")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/board_tests.txt ${TQSER_BOARD_TESTS})
