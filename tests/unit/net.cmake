# The rules that turn the system's proxy settings into a proxy per request.
qv_add_test(NAME proxy_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_test.cpp
  LIBS qv_net
  LABELS unit)
