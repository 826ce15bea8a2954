# Blobs in a bucket of a real one-node Ceph cluster (RADOS Gateway on
# loopback). One cluster start serves every class of the test file; where
# Ceph cannot start the entry is reported as skipped with the reason.
if(TARGET vex-storage-node)
  add_test(NAME s3_backend
    COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/ceph-s3 run
            ${CMAKE_SOURCE_DIR}/tests/tools/with-keyring
            /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/s3_backend_test.py)
  set_tests_properties(s3_backend PROPERTIES
    ENVIRONMENT "VEX_STORAGE_NODE=$<TARGET_FILE:vex-storage-node>;DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"
    SKIP_RETURN_CODE 77
    TIMEOUT 900)
endif()

# TLS to the gateway: a CA made in the test, trusted through SSL_CERT_FILE or
# not at all. The test starts its own cluster (https and http on loopback).
if(TARGET vex-storage-node)
  add_test(NAME s3_tls
    COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/with-keyring
            /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/s3_tls_test.py)
  set_tests_properties(s3_tls PROPERTIES
    ENVIRONMENT "VEX_STORAGE_NODE=$<TARGET_FILE:vex-storage-node>;DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"
    TIMEOUT 600)
endif()
