# The Secret Service keychain against a real, private GNOME Keyring.
add_executable(secret_service_keychain_test ${CMAKE_CURRENT_LIST_DIR}/secret_service_keychain_test.cpp)
target_link_libraries(secret_service_keychain_test PRIVATE vexcore GTest::gtest GTest::gtest_main)
target_include_directories(secret_service_keychain_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)

set(_keyring_wrapper ${CMAKE_SOURCE_DIR}/tests/tools/with-keyring)
set(_keyring_work ${CMAKE_CURRENT_BINARY_DIR}/keyring-tests)
# Every run starts from empty keyrings; with-keyring keeps each in the folder it is given.
set(_keyring_env_reset
  VEX_STORAGE_TEST=unset: RYX_INSECURE_KEYS=unset: RYX_ALLOW_INSECURE_KEY_STORAGE=unset:)

add_test(NAME keyring.prepare
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_keyring_work})
set_tests_properties(keyring.prepare PROPERTIES FIXTURES_SETUP keyring_fresh LABELS keyring)

add_test(NAME keyring.secret_service
  COMMAND ${_keyring_wrapper} $<TARGET_FILE:secret_service_keychain_test> --gtest_filter=SecretServiceKeychain.*)
set_tests_properties(keyring.secret_service PROPERTIES
  ENVIRONMENT "VEX_KEYRING_DIR=${_keyring_work}/single"
  ENVIRONMENT_MODIFICATION "${_keyring_env_reset}"
  FIXTURES_REQUIRED keyring_fresh LABELS keyring)

# Two processes, two keyring sessions over the same keyring files.
add_test(NAME keyring.two_runs.store
  COMMAND ${_keyring_wrapper} $<TARGET_FILE:secret_service_keychain_test> --gtest_filter=TwoRuns.Store)
add_test(NAME keyring.two_runs.read_back
  COMMAND ${_keyring_wrapper} $<TARGET_FILE:secret_service_keychain_test> --gtest_filter=TwoRuns.ReadBack)
foreach(t keyring.two_runs.store keyring.two_runs.read_back)
  set_tests_properties(${t} PROPERTIES
    ENVIRONMENT "VEX_KEYRING_DIR=${_keyring_work}/shared;VEX_TEST_STATE_DIR=${_keyring_work}/state"
    ENVIRONMENT_MODIFICATION "${_keyring_env_reset}"
    LABELS keyring)
endforeach()
add_test(NAME keyring.two_runs.prepare
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_keyring_work}/state)
set_tests_properties(keyring.two_runs.prepare PROPERTIES
  FIXTURES_SETUP keyring_state FIXTURES_REQUIRED keyring_fresh LABELS keyring)
set_tests_properties(keyring.two_runs.store PROPERTIES
  FIXTURES_SETUP keyring_stored FIXTURES_REQUIRED "keyring_fresh;keyring_state")
set_tests_properties(keyring.two_runs.read_back PROPERTIES
  FIXTURES_REQUIRED "keyring_fresh;keyring_state;keyring_stored")

# No Secret Service at all: a session bus address that leads nowhere.
add_test(NAME keyring.unreachable
  COMMAND secret_service_keychain_test --gtest_filter=NoSecretService.*)
set_tests_properties(keyring.unreachable PROPERTIES
  ENVIRONMENT "VEX_TEST_NO_SECRET_SERVICE=1;DBUS_SESSION_BUS_ADDRESS=unix:path=${_keyring_work}/no-bus"
  ENVIRONMENT_MODIFICATION "${_keyring_env_reset}"
  FIXTURES_REQUIRED keyring_fresh LABELS keyring)
