# vex-storage-node as a process: a user at the console and an independent
# phone (Debian's Python with PyNaCl). Each entry runs one test class; the
# ones that need a keychain get their own through with-keyring.
if(TARGET vex-storage-node)
  set(VEX_CLI_TEST ${CMAKE_CURRENT_LIST_DIR}/test_cli.py)
  set(VEX_WITH_KEYRING ${CMAKE_SOURCE_DIR}/../shared/tools/with-keyring)

  add_test(NAME cli_options COMMAND /usr/bin/python3 ${VEX_CLI_TEST} OptionsTest)
  add_test(NAME cli_startup COMMAND ${VEX_WITH_KEYRING} /usr/bin/python3 ${VEX_CLI_TEST} StartupTest)
  add_test(NAME cli_pairing COMMAND ${VEX_WITH_KEYRING} /usr/bin/python3 ${VEX_CLI_TEST} PairingTest)
  add_test(NAME cli_restart COMMAND ${VEX_WITH_KEYRING} /usr/bin/python3 ${VEX_CLI_TEST} RestartTest)

  set_tests_properties(cli_options cli_startup cli_pairing cli_restart PROPERTIES
    ENVIRONMENT "VEX_STORAGE_NODE=$<TARGET_FILE:vex-storage-node>"
    TIMEOUT 120)
  # Two GNOME Keyring daemons started at once find each other's control socket;
  # the keyring tests of the whole suite take turns.
  set_tests_properties(cli_startup cli_pairing cli_restart PROPERTIES RESOURCE_LOCK keyring)
endif()
