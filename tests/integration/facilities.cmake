# Linux only until the facilities have their Windows platform file.
if(NOT QV_PLATFORM STREQUAL "posix")
  return()
endif()
# The page's HTTP request against an HTTPS server on loopback that the test starts,
# with a throwaway CA made by the openssl tool.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
qv_add_test(NAME facilities_http_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/facilities_http_test.cpp
  LIBS qv_facilities
  TIMEOUT 90
  LABELS integration)
target_compile_definitions(facilities_http_test PRIVATE QV_PYTHON="${Python3_EXECUTABLE}")
