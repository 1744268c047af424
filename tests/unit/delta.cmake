# The pure planning of download_update (ranges, requests, matching) and its multipart reader.
qv_add_test(NAME delta_plan_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/delta_plan_test.cpp
  LIBS qv_delta
  LABELS unit)
