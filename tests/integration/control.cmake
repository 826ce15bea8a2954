# A running vex-storage-node managed from outside through its control socket:
# client commands, raw socket clients, another uid, stale sockets.
if(TARGET vex-storage-node)
  set(VEX_CONTROL_TEST ${CMAKE_CURRENT_LIST_DIR}/test_control.py)
  set(VEX_WITH_KEYRING ${CMAKE_SOURCE_DIR}/tests/tools/with-keyring)
  add_test(NAME control_client_options COMMAND /usr/bin/python3 ${VEX_CONTROL_TEST} ClientOptionsTest)
  add_test(NAME control_client COMMAND ${VEX_WITH_KEYRING} /usr/bin/python3 ${VEX_CONTROL_TEST} ClientTest)
  add_test(NAME control_socket COMMAND ${VEX_WITH_KEYRING} /usr/bin/python3 ${VEX_CONTROL_TEST} SocketTest)
  add_test(NAME control_port_change COMMAND ${VEX_WITH_KEYRING} /usr/bin/python3 ${VEX_CONTROL_TEST} PortChangeTest)
  # No keychain: the nodes keep their keys in plaintext, and the test's private /tmp would hide one.
  add_test(NAME control_fallback_socket COMMAND /usr/bin/python3 ${VEX_CONTROL_TEST} FallbackSocketTest)
  # As in cli.cmake: the nodes must never reach a real Avahi daemon.
  set_tests_properties(control_client_options control_client control_socket control_port_change
                       control_fallback_socket PROPERTIES
    ENVIRONMENT "VEX_STORAGE_NODE=$<TARGET_FILE:vex-storage-node>;DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"
    TIMEOUT 180)
endif()
