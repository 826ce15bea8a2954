# The relay agent against an independent TLS WebSocket relay (python3-websockets),
# driven through the server harness's relay commands. One entry per test class,
# so that the slow ones (reconnection delays, 64 MiB messages) run side by side.
foreach(class ConnectionTest UntrustedRelayTest InvokeTest SilentRelayTest)
  add_test(NAME relay_integration.${class}
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_relay.py -v ${class})
  set_tests_properties(relay_integration.${class} PROPERTIES
    ENVIRONMENT "RYX_SERVER_HARNESS=$<TARGET_FILE:ryx_server_harness>"
    TIMEOUT 900)
endforeach()
set_tests_properties(relay_integration.ConnectionTest relay_integration.InvokeTest PROPERTIES
  COST 100)  # the longest tests: started first
# Its cases time reconnections and stops to a fraction of a second: counted as
# two of the tests that run at once, it does not share the cores with three
# busy ones (it failed once in three runs when it did).
set_tests_properties(relay_integration.ConnectionTest PROPERTIES PROCESSORS 2)
