# The Debian package: contents and validation of its desktop entry, metainfo,
# service unit and man pages.
set(_with_desktop 0)
if(TARGET vex-storage)
  set(_with_desktop 1)
endif()
add_test(NAME package_contents
  COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/check_package.sh ${CMAKE_BINARY_DIR} ${_with_desktop})
set_tests_properties(package_contents PROPERTIES TIMEOUT 300)
