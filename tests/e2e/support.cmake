include(${CMAKE_CURRENT_LIST_DIR}/support/e2e.cmake)

# The support library itself, against the real maker's servers and the demo game.
# It picks free ports, so it may run beside the launcher's own end-to-end tests.
qv_add_e2e_test(NAME e2e.support MODULE support.test_selftest TIMEOUT 360)
