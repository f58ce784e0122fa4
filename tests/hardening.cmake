# Faults, load and bad input; the fuzz targets' kept cases replay here too,
# in every build (the targets themselves run under clang: scripts/fuzz.sh).
set(HARD_FAKEDIO ${CMAKE_CURRENT_SOURCE_DIR}/support/dio)

tq_test(hardening_signal_test hardening_signal_test.cpp TIMEOUT 240 LABELS threads)
# The wait helper is internal to the module: the test builds its own copy.
tq_test(hardening_wait_test hardening_wait_test.cpp ${PROJECT_SOURCE_DIR}/src/SysUtil.cpp TIMEOUT 120)
tq_test(hardening_deadline_test hardening_deadline_test.cpp)
tq_test(hardening_reset_test hardening_reset_test.cpp)
tq_test(hardening_fd_test hardening_fd_test.cpp ${HARD_FAKEDIO}/FakeDio.cpp TIMEOUT 300)
target_include_directories(hardening_fd_test PRIVATE ${HARD_FAKEDIO})
tq_test(hardening_input_test hardening_input_test.cpp TIMEOUT 300)
tq_test(hardening_load_test hardening_load_test.cpp TIMEOUT 300)

# A host with a dead standard output pipe that reads once and returns from
# main: the lines that stdio kept for the exit must not end it.
add_executable(hardening_exit_host hardening_exit_host.cpp)
target_link_libraries(hardening_exit_host PRIVATE tqser_support)
foreach(kind net socket no-stdio)
  add_test(NAME hardening_exit_${kind} COMMAND hardening_exit_host $<TARGET_FILE:tqSer> ${kind})
  set_tests_properties(hardening_exit_${kind} PROPERTIES TIMEOUT 60)
endforeach()

# A daemon that closed standard output before the load, then opened a log
# file or accepted a connection: neither gets the diagnostic lines.
add_executable(hardening_stdio_host hardening_stdio_host.cpp)
target_link_libraries(hardening_stdio_host PRIVATE tqser_kit)
foreach(kind log socket)
  add_test(NAME hardening_stdio_${kind} COMMAND hardening_stdio_host $<TARGET_FILE:tqSer> ${kind})
  set_tests_properties(hardening_stdio_${kind} PROPERTIES TIMEOUT 60)
endforeach()

set(HARD_FUZZ_DIR ${PROJECT_SOURCE_DIR}/fuzz)
foreach(t sercom sernet manager sockaddr strings rfc2217)
  set(name hardening_replay_${t})
  add_executable(${name} ${HARD_FUZZ_DIR}/fuzz_${t}.cpp ${HARD_FUZZ_DIR}/ReplayMain.cpp)
  target_include_directories(${name} PRIVATE ${HARD_FUZZ_DIR})
  if(t STREQUAL rfc2217)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tools/telnet/Rfc2217.cpp)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tools)
  endif()
  target_link_libraries(${name} PRIVATE tqser_support)
  # The sockaddr target stands in for the resolver; the module must see it.
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  add_test(NAME ${name} COMMAND ${name} ${HARD_FUZZ_DIR}/corpus/${t} ${HARD_FUZZ_DIR}/regressions/${t})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120)
endforeach()

# UndefinedBehaviorSanitizer only reports and goes on unless told otherwise;
# in the sanitizer build every finding fails its test. This file comes last,
# so every area's tests exist by now.
if(TQSER_SANITIZE)
  get_property(HARD_ALL_TESTS DIRECTORY PROPERTY TESTS)
  foreach(t ${HARD_ALL_TESTS})
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT
                 "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
                 "ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1")
  endforeach()
endif()
