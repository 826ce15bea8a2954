# meta.db.enc against an independent implementation: Debian's Python with
# python3-cryptography decrypts what the node wrote and writes a legacy file
# that the node must open.
add_executable(meta_db_interop_test ${CMAKE_CURRENT_LIST_DIR}/meta_db_interop_test.cpp)
target_link_libraries(meta_db_interop_test PRIVATE vexcore GTest::gtest GTest::gtest_main)
target_include_directories(meta_db_interop_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
target_compile_definitions(meta_db_interop_test PRIVATE
  VEX_META_DB_INTEROP_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/meta_db_interop.py")
add_test(NAME meta_db_interop COMMAND meta_db_interop_test)
set_tests_properties(meta_db_interop PROPERTIES TIMEOUT 120)
