# Power cuts and failing disks under vex-storage-node, through faultfs
# (tests/fault/faultfs.py, FUSE). Without root or /dev/fuse the tests report
# themselves skipped with the reason. The power-cut suite keeps its keys in a
# keychain, so that the encrypted database at rest is cut as well.
if(TARGET vex-storage-node)
  set(VEX_FAULT_DIR ${CMAKE_CURRENT_LIST_DIR})
  add_test(NAME fault_powercut
           COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/with-keyring /usr/bin/python3 ${VEX_FAULT_DIR}/test_powercut.py)
  add_test(NAME fault_faultfs COMMAND /usr/bin/python3 ${VEX_FAULT_DIR}/test_faultfs.py)
  set(VEX_FAULT_TESTS fault_powercut fault_faultfs)
  foreach(case ReadErrorTest UploadSyncErrorTest DatabaseLogErrorTest DiskFullTest)
    add_test(NAME fault_${case} COMMAND /usr/bin/python3 ${VEX_FAULT_DIR}/test_failing_disk.py ${case})
    list(APPEND VEX_FAULT_TESTS fault_${case})
  endforeach()
  set_tests_properties(${VEX_FAULT_TESTS} PROPERTIES
    ENVIRONMENT "VEX_STORAGE_NODE=$<TARGET_FILE:vex-storage-node>;DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"
    TIMEOUT 900)
endif()
