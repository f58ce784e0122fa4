# The network device over real sockets.
tq_test(net_open_test net_open_test.cpp)
tq_test(net_io_test net_io_test.cpp LABELS threads)
tq_test(net_process_test net_process_test.cpp)
# Broadcast and the unanswered connect, in a private network namespace that
# the binary creates; the connect alone takes about 15 s.
tq_test(net_namespace_test net_namespace_test.cpp OWN_MAIN TIMEOUT 180)
# Without the right to make the namespace (root) every test is skipped, and
# CTest says so.
set_tests_properties(net_namespace_test PROPERTIES
  SKIP_REGULAR_EXPRESSION "cannot create the private network namespace, the tests are skipped")
