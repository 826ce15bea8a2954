# vex-storage-node under hostile or unlucky conditions: a second node on the
# same folder, SIGHUP, file modes, a full disk (tmpfs, root only), guessing
# pairing codes, stalled sockets, IPv6, and the kill -9 crash suite. The
# nodes use the plaintext key mode, so no keychain is needed.
if(TARGET vex-storage-node)
  set(VEX_RELIABILITY_TEST ${CMAKE_CURRENT_LIST_DIR}/test_reliability.py)
  foreach(case FolderLockTest SignalAndModeTest ShutdownTest IPv6Test PairGuessingTest FullDiskTest StalledClientsTest CrashTest)
    add_test(NAME reliability_${case} COMMAND /usr/bin/python3 ${VEX_RELIABILITY_TEST} ${case})
    set_tests_properties(reliability_${case} PROPERTIES
      ENVIRONMENT "VEX_STORAGE_NODE=$<TARGET_FILE:vex-storage-node>;DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"
      TIMEOUT 240)
  endforeach()
  # The stalled-socket test holds hundreds of connections; run it alone.
  set_tests_properties(reliability_StalledClientsTest PROPERTIES RUN_SERIAL TRUE)
endif()
