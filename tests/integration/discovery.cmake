# Discovery registration against an independent HTTPS registry: a Python
# http.server behind TLS on loopback, trusted through a throwaway test CA.
add_executable(discovery_harness ${CMAKE_CURRENT_LIST_DIR}/discovery_harness.cpp)
target_link_libraries(discovery_harness PRIVATE vexcore)

add_test(NAME discovery_integration
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_discovery.py -v)
set_tests_properties(discovery_integration PROPERTIES
  ENVIRONMENT "DISCOVERY_HARNESS=$<TARGET_FILE:discovery_harness>"
  TIMEOUT 600
  COST 90)
