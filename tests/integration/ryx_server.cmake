# The protocol server against an independent client: a Python phone that
# signs with OpenSSL's Ed25519 talks to a small node harness over loopback.
add_executable(ryx_server_harness ${CMAKE_CURRENT_LIST_DIR}/ryx_server_harness.cpp)
target_link_libraries(ryx_server_harness PRIVATE vexcore)

add_test(NAME ryx_server_integration
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_ryx_server.py -v)
set_tests_properties(ryx_server_integration PROPERTIES
  ENVIRONMENT "RYX_SERVER_HARNESS=$<TARGET_FILE:ryx_server_harness>"
  TIMEOUT 600)
