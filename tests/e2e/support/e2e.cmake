# qv_add_e2e_test(NAME <name> MODULE <python module> [TIMEOUT <s>] [FIXED_PORTS] [LABELS <l...>])
#
# One end-to-end test file run by `python3 -m unittest` from tests/e2e, so that
# `import support` finds this library. The environment tells the library where the
# programs under test are and what the build compiled in. FIXED_PORTS: the test
# serves the deployment's compiled-in HTTPS port, so such tests run one at a time.
include_guard(GLOBAL)

function(qv_add_e2e_test)
  cmake_parse_arguments(T "FIXED_PORTS" "NAME;MODULE;TIMEOUT" "LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(env "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "QV_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(TARGET quorvale)
    list(APPEND env "QV_LAUNCHER=$<TARGET_FILE:quorvale>")
  endif()
  if(TARGET quorvale-demo-game)
    list(APPEND env "QV_DEMO_GAME=$<TARGET_FILE:quorvale-demo-game>")
  endif()
  if(QV_PARAM_HOST MATCHES ":([0-9]+)$")
    list(APPEND env "QV_TEST_HTTPS_PORT=${CMAKE_MATCH_1}")
  endif()
  if(QV_EXTRA_CA_FILE)
    get_filename_component(pki "${QV_EXTRA_CA_FILE}" DIRECTORY)
    list(APPEND env "QV_TEST_PKI=${pki}")
  endif()

  add_test(NAME ${T_NAME}
    COMMAND python3 -m unittest -v ${T_MODULE}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/e2e)
  set_tests_properties(${T_NAME} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "${env}"
    LABELS "e2e;${T_LABELS}")
  if(T_FIXED_PORTS)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK quorvale-test-deployment-ports)
  endif()
endfunction()
