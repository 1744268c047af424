# Log records and standard output of quorvale-invoke, read with Python's line splitting;
# progress records of a download from tests/support/http_test_server.py on loopback.
if(NOT QV_PLATFORM STREQUAL "posix")
  return()
endif()
find_program(QV_TEST_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
add_test(NAME log_lines
  COMMAND ${QV_TEST_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/log_lines.py
    --invoke $<TARGET_FILE:quorvale-invoke>
    --server ${PROJECT_SOURCE_DIR}/tests/support/http_test_server.py
    --work ${CMAKE_CURRENT_BINARY_DIR}/log-lines)
set_tests_properties(log_lines PROPERTIES TIMEOUT 120 LABELS integration)
