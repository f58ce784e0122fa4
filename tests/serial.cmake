tq_test(serial_line_test serial_line_test.cpp)
tq_test(serial_io_test serial_io_test.cpp LABELS threads)
tq_test(serial_open_test serial_open_test.cpp)
tq_test(serial_shared_test serial_shared_test.cpp LABELS threads)
