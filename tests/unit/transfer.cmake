# The pure pieces of download_file: the log message and the header parsing.
qv_add_test(NAME transfer_detail_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer_detail_test.cpp
  LIBS qv_transfer
  LABELS unit)
