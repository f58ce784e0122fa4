tq_test(socket_shim_test socket_shim_test.cpp)
tq_test(socket_addr_test socket_addr_test.cpp)
tq_test(socket_handle_test socket_handle_test.cpp)
tq_test(socket_io_test socket_io_test.cpp LABELS threads)
tq_test(socket_netns_test socket_netns_test.cpp OWN_MAIN)
# Without the right to make the namespace (root) every test is skipped, and
# CTest says so.
set_tests_properties(socket_netns_test PROPERTIES
  SKIP_REGULAR_EXPRESSION "cannot create the private network namespace, the tests are skipped")
