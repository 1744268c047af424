include(${CMAKE_CURRENT_LIST_DIR}/support/e2e.cmake)

# The real launcher under Xvfb: window, command path, origins, single instance, log.
if(QV_TEST_HOOKS)
  # Every launcher start asks the compiled-in parameter service ahead of its page, so these
  # starts would be counted by whichever deployment test serves that port meanwhile.
  qv_add_e2e_test(NAME e2e.shell MODULE test_shell TIMEOUT 300 FIXED_PORTS)
endif()
