# The pure pieces of download_file: the log message and the header parsing.
qv_add_test(NAME download_detail_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_detail_test.cpp
  LIBS qv_commands
  LABELS unit)
