include(${CMAKE_CURRENT_LIST_DIR}/support/e2e.cmake)

# The launch flow and the view in the real launcher, against the maker's servers on the
# deployment's HTTPS port: only a build for a loopback deployment with its own CA can run them.
if(QV_EXTRA_CA_FILE AND QV_PARAM_HOST MATCHES "\\.localhost:[0-9]+$")
  qv_add_e2e_test(NAME e2e.flow MODULE test_flow TIMEOUT 400 FIXED_PORTS)
  qv_add_e2e_test(NAME e2e.view MODULE test_view TIMEOUT 300 FIXED_PORTS)
  qv_add_e2e_test(NAME e2e.recovery MODULE test_recovery TIMEOUT 1200 FIXED_PORTS)
  qv_add_e2e_test(NAME e2e.game_update MODULE test_game_update TIMEOUT 1200 FIXED_PORTS)
endif()
