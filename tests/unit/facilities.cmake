# Linux only until the facilities have their Windows platform file.
if(NOT QV_PLATFORM STREQUAL "posix")
  return()
endif()
# Scope checks on real folders and links, file-system operations on a temporary tree,
# and the facility handlers of a real (never run) application.
qv_add_test(NAME facilities_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/facilities_scope_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/facilities_ops_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/facilities_race_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/facilities_handlers_test.cpp
  LIBS qv_facilities
  TIMEOUT 60
  LABELS unit)
