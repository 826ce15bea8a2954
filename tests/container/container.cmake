# The container image (Containerfile, scripts/container) as podman runs it.
# It builds the Debian package and the image first, which takes minutes, so
# it carries the label "container" and runs only when asked: scripts/test
# leaves it out unless given --container, and the test itself runs only
# with VEX_CONTAINER_TEST=1 (else it reports itself skipped, as it does
# where podman cannot run containers).
add_test(NAME container_image COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_container.py)
set_tests_properties(container_image PROPERTIES LABELS container SKIP_RETURN_CODE 77 TIMEOUT 5400)
