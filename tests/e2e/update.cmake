include(${CMAKE_CURRENT_LIST_DIR}/support/e2e.cmake)

# The launcher's self-update against the maker's servers on the deployment's HTTPS port.
if(QV_TEST_HOOKS)
  qv_add_e2e_test(NAME e2e.update MODULE test_update TIMEOUT 400 FIXED_PORTS)
endif()
