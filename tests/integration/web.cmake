# The node's web page: its security over HTTP, its listener, and a person
# using it in headless Chromium (Selenium) with an independent phone.
if(TARGET vex-storage-node)
  set(VEX_WEB_TEST ${CMAKE_CURRENT_LIST_DIR}/test_web.py)
  set(VEX_WITH_KEYRING ${CMAKE_SOURCE_DIR}/tests/tools/with-keyring)
  add_test(NAME web_security COMMAND ${VEX_WITH_KEYRING} /usr/bin/python3 ${VEX_WEB_TEST} SecurityTest)
  add_test(NAME web_listener COMMAND ${VEX_WITH_KEYRING} /usr/bin/python3 ${VEX_WEB_TEST} ListenerTest)
  add_test(NAME web_attack COMMAND ${VEX_WITH_KEYRING} /usr/bin/python3 ${VEX_WEB_TEST} AttackTest)
  add_test(NAME web_browser COMMAND ${VEX_WITH_KEYRING} /usr/bin/python3 ${VEX_WEB_TEST} BrowserTest)
  # As in cli.cmake: the nodes must never reach a real Avahi daemon.
  set_tests_properties(web_security web_listener web_attack web_browser PROPERTIES
    ENVIRONMENT "VEX_STORAGE_NODE=$<TARGET_FILE:vex-storage-node>;DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"
    TIMEOUT 240)
endif()
