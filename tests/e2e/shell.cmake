include(${CMAKE_CURRENT_LIST_DIR}/support/e2e.cmake)

# The real launcher under Xvfb: window, command path, origins, single instance, log.
if(QV_TEST_HOOKS)
  qv_add_e2e_test(NAME e2e.shell MODULE test_shell TIMEOUT 300)
endif()
