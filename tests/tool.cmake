# The host tool, run as a child process the way a user runs it. In a cross
# build the tests launch it through the same emulator that runs them.
string(REPLACE ";" "|" TQSER_TOOL_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR}")
foreach(name tool_bridge_tls_test tool_bridge_ipv6_test tool_cli_test tool_cat_serial_test tool_cat_stream_test tool_bridge_test tool_bridge_clients_test
    tool_bridge_dial_test tool_bridge_pty_test tool_serve_test tool_term_test tool_demo_test tool_copies_test tool_dio_test)
  tq_test(${name} ${name}.cpp tool_run.cpp TIMEOUT 300)
  target_compile_definitions(${name} PRIVATE
    TQSER_TOOL_PATH="$<TARGET_FILE:tqser>"
    TQSER_TOOL_EMULATOR="${TQSER_TOOL_EMULATOR}"
    TQSER_VERSION="${PROJECT_VERSION}")
  target_link_libraries(${name} PRIVATE tqser_kit)
  add_dependencies(${name} tqser)
endforeach()

# --reconnect through a link, in a devpts instance of its own.
tq_test(tool_reconnect_test tool_reconnect_test.cpp tool_run.cpp OWN_MAIN TIMEOUT 120)
target_compile_definitions(tool_reconnect_test PRIVATE
  TQSER_TOOL_PATH="$<TARGET_FILE:tqser>"
  TQSER_TOOL_EMULATOR="${TQSER_TOOL_EMULATOR}"
  TQSER_VERSION="${PROJECT_VERSION}")
target_link_libraries(tool_reconnect_test PRIVATE tqser_kit GTest::gtest)
add_dependencies(tool_reconnect_test tqser)

tq_test(tool_rules_test tool_rules_test.cpp)
target_include_directories(tool_rules_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)

# A host never links the module: it must not be among the tool's needed libraries.
add_test(NAME tool_not_linked
  COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DFILE=$<TARGET_FILE:tqser>
          -P ${CMAKE_CURRENT_SOURCE_DIR}/tool_not_linked.cmake)

# The installed tool finds the module in its plug-in directory.
add_test(NAME tool_installed_layout
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSTAGE=${CMAKE_CURRENT_BINARY_DIR}/tool-stage
          -DEMULATOR=${TQSER_TOOL_EMULATOR} -P ${CMAKE_CURRENT_SOURCE_DIR}/tool_installed_layout.cmake)

# The bridge's Telnet COM-PORT-OPTION layer, compiled in: it does no I/O.
tq_test(tool_rfc2217_test tool_rfc2217_test.cpp ${PROJECT_SOURCE_DIR}/tools/telnet/Rfc2217.cpp)
target_include_directories(tool_rfc2217_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)

# bridge --rfc2217 against pyserial's client (Debian's python3-serial), in a
# private network namespace that the script makes (skipped without root).
add_test(NAME tool_rfc2217_pyserial
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tool_rfc2217_pyserial.py
          ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:tqser>)
set_tests_properties(tool_rfc2217_pyserial PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)

# The same against gensio's client (Debian's python3-gensio), changing the
# live line's settings; skipped without it or without root.
add_test(NAME tool_rfc2217_gensio
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tool_rfc2217_gensio.py
          ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:tqser>)
set_tests_properties(tool_rfc2217_gensio PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)

# The TLS and IPv6 network side against openssl, socat, Python's ssl and
# gensio, in network and mount namespaces that the script makes (skipped
# without root or without the TLS library, as in an armhf root).
add_test(NAME tool_tls_peers
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tool_tls_peers.py
          ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:tqser>)
set_tests_properties(tool_tls_peers PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)

# A line that rounds a rate, preloaded into the tool (host builds only: an
# emulator or a sanitizer runtime would come before it).
if(NOT CMAKE_CROSSCOMPILING AND NOT TQSER_SANITIZE AND NOT TQSER_TSAN)
  add_library(tool_rounding_line MODULE tool_rounding_line.c)
  target_link_libraries(tool_rounding_line PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(tool_bridge_clients_test PRIVATE TQSER_ROUNDING_LINE="$<TARGET_FILE:tool_rounding_line>")
  add_dependencies(tool_bridge_clients_test tool_rounding_line)
  # A node that a device policy keeps out.
  add_library(tool_policy_open MODULE tool_policy_open.c)
  target_link_libraries(tool_policy_open PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(tool_cli_test PRIVATE TQSER_POLICY_OPEN="$<TARGET_FILE:tool_policy_open>")
  add_dependencies(tool_cli_test tool_policy_open)
  # The simulated digital I/O driver inside the tool.
  add_library(tool_fake_dio MODULE tool_fake_dio.cpp support/dio/FakeDio.cpp)
  target_include_directories(tool_fake_dio PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/dio)
  target_link_libraries(tool_fake_dio PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(tool_dio_test PRIVATE TQSER_FAKE_DIO="$<TARGET_FILE:tool_fake_dio>")
  add_dependencies(tool_dio_test tool_fake_dio)
endif()

# serve's loop over pipes, compiled in.
tq_test(tool_serve_loop_test tool_serve_loop_test.cpp ${PROJECT_SOURCE_DIR}/tools/serve/ServeLoop.cpp
        ${PROJECT_SOURCE_DIR}/tools/loop/Poller.cpp)
target_include_directories(tool_serve_loop_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(tool_serve_loop_test PRIVATE tqser_compat)

# Every option of each command's parser in its --help, the manual page and
# the completion.
tq_test(tool_options_test tool_options_test.cpp tool_run.cpp ${PROJECT_SOURCE_DIR}/tools/base/Options.cpp TIMEOUT 120)
target_include_directories(tool_options_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
target_compile_definitions(tool_options_test PRIVATE
  TQSER_TOOL_PATH="$<TARGET_FILE:tqser>"
  TQSER_TOOL_EMULATOR="${TQSER_TOOL_EMULATOR}"
  TQSER_VERSION="${PROJECT_VERSION}"
  TQSER_MANPAGE="${PROJECT_SOURCE_DIR}/docs/tqser.1.in"
  TQSER_COMPLETION="${PROJECT_SOURCE_DIR}/docs/tqser.bash-completion")
target_link_libraries(tool_options_test PRIVATE tqser_kit)
add_dependencies(tool_options_test tqser)

# What the web side writes of serve's lines, compiled in.
tq_test(tool_serve_status_test tool_serve_status_test.cpp ${PROJECT_SOURCE_DIR}/tools/serve/ServeStatus.cpp)
target_include_directories(tool_serve_status_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)

# --allow's networks, compiled in.
tq_test(tool_cidr_test tool_cidr_test.cpp ${PROJECT_SOURCE_DIR}/tools/bridge/Cidr.cpp)
target_include_directories(tool_cidr_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)

# How the loop names bytes and hands them to a shared pipe, compiled in.
tq_test(tool_loop_test tool_loop_test.cpp ${PROJECT_SOURCE_DIR}/tools/loop/Output.cpp
        ${PROJECT_SOURCE_DIR}/tools/loop/OutQueue.cpp ${PROJECT_SOURCE_DIR}/tools/loop/Outlet.cpp
        ${PROJECT_SOURCE_DIR}/tools/base/Report.cpp)
target_include_directories(tool_loop_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(tool_loop_test PRIVATE tqser_rules tqser_compat)

# The framing to termios flags and back, compiled in.
tq_test(tool_termios_test tool_termios_test.cpp ${PROJECT_SOURCE_DIR}/tools/line/LineTermios.cpp)
target_include_directories(tool_termios_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(tool_termios_test PRIVATE tqser_rules)

# An open line's settings against pseudo-terminals, compiled in.
tq_test(tool_linesettings_test tool_linesettings_test.cpp ${PROJECT_SOURCE_DIR}/tools/line/LineSettings.cpp
        ${PROJECT_SOURCE_DIR}/tools/line/LineTermios.cpp)
target_include_directories(tool_linesettings_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(tool_linesettings_test PRIVATE tqser_kit tqser_rules tqser_compat)

# The tool's folders as layers: no include runs back up.
add_test(NAME tool_layers COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tool_layers.sh ${PROJECT_SOURCE_DIR}/tools)

# The TLS peer of the bridge's tests.
target_compile_definitions(tool_bridge_tls_test PRIVATE TQSER_TLS_PEER="${CMAKE_CURRENT_SOURCE_DIR}/tool_tls_peer.py")

# The WebSocket framing, SHA-1 and base64, compiled in: no I/O.
tq_test(tool_websocket_test tool_websocket_test.cpp ${PROJECT_SOURCE_DIR}/tools/http/WebSocket.cpp)
target_include_directories(tool_websocket_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)

# Who may use the web side, compiled in (crypt(3) loaded as the tool loads it).
tq_test(tool_http_access_test tool_http_access_test.cpp ${PROJECT_SOURCE_DIR}/tools/http/HttpAccess.cpp
        ${PROJECT_SOURCE_DIR}/tools/http/WebSocket.cpp)
target_include_directories(tool_http_access_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(tool_http_access_test PRIVATE ${CMAKE_DL_LIBS})

# The web side in the test's own loop on loopback, compiled in, against
# curl and websocket-client (skipped without the HTTP library).
tq_test(tool_http_server_test tool_http_server_test.cpp tool_run.cpp
        ${PROJECT_SOURCE_DIR}/tools/http/HttpServer.cpp ${PROJECT_SOURCE_DIR}/tools/http/HttpSite.cpp
        ${PROJECT_SOURCE_DIR}/tools/http/HttpTlsLinks.cpp ${PROJECT_SOURCE_DIR}/tools/http/HttpSockets.cpp
        ${PROJECT_SOURCE_DIR}/tools/http/HttpRequests.cpp
        ${PROJECT_SOURCE_DIR}/tools/http/HttpAccess.cpp ${PROJECT_SOURCE_DIR}/tools/http/MhdApi.cpp
        ${PROJECT_SOURCE_DIR}/tools/http/WebSocket.cpp ${PROJECT_SOURCE_DIR}/tools/tls/TlsStream.cpp
        ${PROJECT_SOURCE_DIR}/tools/tls/TlsApi.cpp ${PROJECT_SOURCE_DIR}/tools/bridge/Cidr.cpp
        ${PROJECT_SOURCE_DIR}/tools/bridge/Endpoint.cpp ${PROJECT_SOURCE_DIR}/tools/bridge/ClientSocket.cpp
        ${PROJECT_SOURCE_DIR}/tools/base/Report.cpp ${PROJECT_SOURCE_DIR}/tools/base/Resolve.cpp
        ${PROJECT_SOURCE_DIR}/tools/base/Args.cpp ${PROJECT_SOURCE_DIR}/tools/loop/Poller.cpp TIMEOUT 180)
target_include_directories(tool_http_server_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
target_compile_definitions(tool_http_server_test PRIVATE
  TQSER_TOOL_PATH="$<TARGET_FILE:tqser>"
  TQSER_TOOL_EMULATOR="${TQSER_TOOL_EMULATOR}"
  TQSER_VERSION="${PROJECT_VERSION}"
  TQSER_WS_CLIENT="${CMAKE_CURRENT_SOURCE_DIR}/tool_http_ws_client.py")
target_link_libraries(tool_http_server_test PRIVATE tqser_kit tqser_rules tqser_compat ${CMAKE_DL_LIBS})
