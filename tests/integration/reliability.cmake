# vex-storage-node under hostile or unlucky conditions: a second node on the
# same folder, SIGHUP, file modes, a full disk (tmpfs, root only), guessing
# pairing codes, stalled sockets, IPv6, and the kill -9 crash suite. The
# nodes use the plaintext key mode, so no keychain is needed.
if(TARGET vex-storage-node)
  set(VEX_RELIABILITY_TEST ${CMAKE_CURRENT_LIST_DIR}/test_reliability.py)
  # The crash suite's two runs are the longest tests; as entries of their own
  # they run side by side with the rest.
  foreach(case FolderLockTest SignalAndModeTest ShutdownTest IPv6Test PairGuessingTest FullDiskTest StalledClientsTest
               CrashTest.test_acknowledged_blobs_survive_kill_9_and_files_agree_with_rows
               CrashTest.test_acknowledged_small_blobs_survive_kill_9_among_64_concurrent_uploads)
    add_test(NAME reliability_${case} COMMAND /usr/bin/python3 ${VEX_RELIABILITY_TEST} ${case})
    set_tests_properties(reliability_${case} PROPERTIES
      ENVIRONMENT "VEX_STORAGE_NODE=$<TARGET_FILE:vex-storage-node>;DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"
      TIMEOUT 240)
  endforeach()
  # The stalled-socket test holds hundreds of connections; run it alone.
  set_tests_properties(reliability_StalledClientsTest PROPERTIES RUN_SERIAL TRUE)
endif()
