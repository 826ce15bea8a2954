# The relay agent against an independent TLS WebSocket relay (python3-websockets),
# driven through the server harness's relay commands.
add_test(NAME relay_integration
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_relay.py -v)
set_tests_properties(relay_integration PROPERTIES
  ENVIRONMENT "RYX_SERVER_HARNESS=$<TARGET_FILE:ryx_server_harness>"
  TIMEOUT 900
  COST 100)  # the longest test: started first
