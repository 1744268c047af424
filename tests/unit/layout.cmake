# Operating-system, GLib, GTK and web-view headers stay in platform files; the checker is
# checked on a small tree of its own first.
if(QV_PLATFORM STREQUAL "posix")
  add_test(NAME platform_includes_self_test
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-platform-includes --self-test ${CMAKE_CURRENT_BINARY_DIR}/platform-includes-self-test)
  add_test(NAME platform_includes COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-platform-includes ${PROJECT_SOURCE_DIR}/src)
  set_tests_properties(platform_includes_self_test platform_includes PROPERTIES LABELS unit TIMEOUT 60)
  # Includes point down the rooms of src/ (scripts/check-rooms), the checker checked first.
  add_test(NAME rooms_self_test
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-rooms --self-test ${CMAKE_CURRENT_BINARY_DIR}/rooms-self-test)
  add_test(NAME rooms COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-rooms ${PROJECT_SOURCE_DIR}/src)
  set_tests_properties(rooms_self_test rooms PROPERTIES LABELS unit TIMEOUT 60)
endif()
