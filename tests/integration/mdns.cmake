# DNS-SD on a private LAN: the node host announces through its own Avahi
# daemon, a phone host browses with python-zeroconf (netns-lan). Needs root;
# skipped otherwise. One LAN at a time on this machine.
add_executable(mdns_harness ${CMAKE_CURRENT_LIST_DIR}/mdns_harness.cpp)
target_link_libraries(mdns_harness PRIVATE vexcore)

add_test(NAME mdns_lan COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_mdns.py -v)
set(VEX_MDNS_ENV
  "MDNS_HARNESS=$<TARGET_FILE:mdns_harness>"
  "NETNS_LAN=${CMAKE_SOURCE_DIR}/tests/tools/netns-lan")
if(TARGET vex-storage-node)
  list(APPEND VEX_MDNS_ENV "VEX_STORAGE_NODE=$<TARGET_FILE:vex-storage-node>")
endif()
set_tests_properties(mdns_lan PROPERTIES
  ENVIRONMENT "${VEX_MDNS_ENV}"
  RESOURCE_LOCK netns-lan
  SKIP_RETURN_CODE 77
  TIMEOUT 300)
