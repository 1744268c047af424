# The launch flow of the Windows build end to end under wine: quorvale-pipe.exe driven by
# the page's own script in node (tools/node-view), against the maker's servers on the test
# deployment's port, with the Windows demo game and real installers of a newer launcher.
find_program(QV_NODE node)
if(NOT (TARGET quorvale-pipe AND TARGET quorvale-demo-game AND QV_NODE AND QV_TEST_PYTHON AND QV_EXTRA_CA_FILE
        AND QV_UPDATE_PUBKEY AND QV_PARAM_HOST MATCHES ":([0-9]+)$"))
  message(WARNING "windows_flow is left out: it needs quorvale-pipe, node, the test deployment's CA and update key")
  return()
endif()
set(qv_https_port ${CMAKE_MATCH_1})

# A newer launcher as the studio would ship it: the build itself and a release note, in an
# exe installer made by makensis and a per-user package made by wixl (which reads its
# sources relative to where it runs).
set(qv_updates ${CMAKE_CURRENT_BINARY_DIR}/update-installers)
set(qv_update_version 1.0.1)
file(WRITE ${qv_updates}/release.txt "Quorvale launcher ${qv_update_version}\n")
add_custom_command(
  OUTPUT ${qv_updates}/launcher-update-${qv_update_version}.exe ${qv_updates}/launcher-update-${qv_update_version}.msi
         ${qv_updates}/quorvale-pipe.exe
  COMMAND ${CMAKE_COMMAND} -E make_directory ${qv_updates}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quorvale-pipe> ${qv_updates}/quorvale-pipe.exe
  COMMAND ${QV_MAKENSIS} -V2 -DOUT=${qv_updates}/launcher-update-${qv_update_version}.exe
          -DLAUNCHER=${qv_updates}/quorvale-pipe.exe -DVERSION=${qv_update_version}
          ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/launcher-update.nsi
  COMMAND ${QV_WIXL} -a x64 -D Launcher=quorvale-pipe.exe -D Release=release.txt -D Version=${qv_update_version}
          -o launcher-update-${qv_update_version}.msi ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/launcher-update.wxs
  WORKING_DIRECTORY ${qv_updates}
  DEPENDS quorvale-pipe ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/launcher-update.nsi
          ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/launcher-update.wxs
  VERBATIM)
add_custom_target(qv_update_installers ALL
  DEPENDS ${qv_updates}/launcher-update-${qv_update_version}.exe ${qv_updates}/launcher-update-${qv_update_version}.msi)

get_filename_component(qv_test_pki "${QV_EXTRA_CA_FILE}" DIRECTORY)
add_test(NAME windows_flow
  COMMAND ${QV_TEST_PYTHON} -m unittest -v test_windows_flow
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
set_tests_properties(windows_flow PROPERTIES
  TIMEOUT 1500
  LABELS e2e
  # One launcher at a time (the single instance), and the deployment's fixed port.
  RESOURCE_LOCK "quorvale_instance;quorvale-test-deployment-ports"
  ENVIRONMENT "QV_PIPE_LAUNCHER=$<TARGET_FILE:quorvale-pipe>;QV_DEMO_GAME=$<TARGET_FILE:quorvale-demo-game>;QV_WINE_RUN=${PROJECT_SOURCE_DIR}/cmake/wine-run;QV_NODE_VIEW=${PROJECT_SOURCE_DIR}/tools/node-view/view.mjs;QV_UPDATE_INSTALLERS=${qv_updates};QV_FLOW_PREFIX=${CMAKE_CURRENT_BINARY_DIR}/flow-prefix;QV_TEST_PKI=${qv_test_pki};QV_TEST_HTTPS_PORT=${qv_https_port};QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
