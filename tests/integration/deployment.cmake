# The studio's side of game updates: tools/make-deployment's archives keep the entries of
# unchanged files, and the static host of tests/support/nginx_host.py (ranges, multi-ranges,
# a cap on the total rate) that the end-to-end tests and bench/delta serve them from.
if(NOT QV_PLATFORM STREQUAL "posix")
  return()
endif()
find_program(QV_TEST_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
add_test(NAME make_deployment_archives
  COMMAND ${QV_TEST_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/make_deployment_test.py
    --tool ${PROJECT_SOURCE_DIR}/tools/make-deployment
    --packer $<TARGET_FILE:quorvale-pack> --invoke $<TARGET_FILE:quorvale-invoke>
    --work ${CMAKE_CURRENT_BINARY_DIR}/make-deployment)
set_tests_properties(make_deployment_archives PROPERTIES TIMEOUT 120 LABELS integration)
add_test(NAME nginx_host
  COMMAND ${QV_TEST_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/nginx_host_test.py
    --work ${CMAKE_CURRENT_BINARY_DIR}/nginx-host)
set_tests_properties(nginx_host PROPERTIES TIMEOUT 120 LABELS integration)
