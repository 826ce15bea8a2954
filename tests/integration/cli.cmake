# vex-storage-node as a process: a user at the console and an independent
# phone (Debian's Python with PyNaCl). Each entry runs one test class; the
# ones that need a keychain get their own through with-keyring.
if(TARGET vex-storage-node)
  set(VEX_CLI_TEST ${CMAKE_CURRENT_LIST_DIR}/test_cli.py)
  set(VEX_WITH_KEYRING ${CMAKE_SOURCE_DIR}/tests/tools/with-keyring)

  add_test(NAME cli_options COMMAND /usr/bin/python3 ${VEX_CLI_TEST} OptionsTest)
  add_test(NAME cli_startup COMMAND ${VEX_WITH_KEYRING} /usr/bin/python3 ${VEX_CLI_TEST} StartupTest)
  add_test(NAME cli_pairing COMMAND ${VEX_WITH_KEYRING} /usr/bin/python3 ${VEX_CLI_TEST} PairingTest)
  add_test(NAME cli_restart COMMAND ${VEX_WITH_KEYRING} /usr/bin/python3 ${VEX_CLI_TEST} RestartTest)
  # Key backup, a new computer's keychain and recovery without keys.
  add_test(NAME cli_keys COMMAND ${VEX_WITH_KEYRING} /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_keys.py)
  # Relay and discovery registry on loopback, the phone's requests carried as invokes.
  add_test(NAME cli_reach COMMAND ${VEX_WITH_KEYRING} /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_reach.py)

  # The nodes run in the host's network: they must never reach a real Avahi
  # daemon, so their system bus points nowhere.
  set_tests_properties(cli_options cli_startup cli_pairing cli_restart cli_keys cli_reach PROPERTIES
    ENVIRONMENT "VEX_STORAGE_NODE=$<TARGET_FILE:vex-storage-node>;DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"
    TIMEOUT 120)
endif()
