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

# A newer launcher as the studio would ship it: an exe installer made by makensis (the new
# build and a release note), and the launcher's own package, made by scripts/package-windows
# from this build's programs and licence texts at the newer version.
set(qv_updates ${CMAKE_CURRENT_BINARY_DIR}/update-installers)
set(qv_update_version 1.0.1)
set(qv_update_programs ${qv_updates}/programs)
add_custom_command(
  OUTPUT ${qv_updates}/launcher-update-${qv_update_version}.exe ${qv_updates}/quorvale-pipe.exe
  COMMAND ${CMAKE_COMMAND} -E make_directory ${qv_updates}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quorvale-pipe> ${qv_updates}/quorvale-pipe.exe
  COMMAND ${QV_MAKENSIS} -V2 -DOUT=${qv_updates}/launcher-update-${qv_update_version}.exe
          -DLAUNCHER=${qv_updates}/quorvale-pipe.exe -DVERSION=${qv_update_version}
          ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/launcher-update.nsi
  DEPENDS quorvale-pipe ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/launcher-update.nsi
  VERBATIM)
add_custom_command(
  OUTPUT ${qv_updates}/launcher-update-${qv_update_version}.msi
  COMMAND ${CMAKE_COMMAND} -E make_directory ${qv_update_programs}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quorvale> $<TARGET_FILE_DIR:quorvale>/WebView2Loader.dll
          ${qv_update_programs}
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/package-windows --programs ${qv_update_programs}
          --package ${qv_updates}/launcher-update-${qv_update_version}.msi --version ${qv_update_version}
          --licences $<TARGET_FILE_DIR:quorvale>/licences
  DEPENDS quorvale ${PROJECT_SOURCE_DIR}/scripts/package-windows ${PROJECT_SOURCE_DIR}/src/app/win32/quorvale.wxs
  VERBATIM)
add_custom_target(qv_update_installers ALL
  DEPENDS ${qv_updates}/launcher-update-${qv_update_version}.exe ${qv_updates}/launcher-update-${qv_update_version}.msi)

get_filename_component(qv_test_pki "${QV_EXTRA_CA_FILE}" DIRECTORY)
# The releases are packed by the build machine's packer; without one named, make-deployment
# takes the newest it finds in the repository's build folders.
set(qv_flow_packer "")
if(QV_LINUX_PACK)
  set(qv_flow_packer ";QV_PACKER=${QV_LINUX_PACK}")
endif()
add_test(NAME windows_flow
  COMMAND ${QV_TEST_PYTHON} -m unittest -v test_windows_flow
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
set_tests_properties(windows_flow PROPERTIES
  TIMEOUT 1500
  LABELS e2e
  # One launcher at a time (the single instance), and the deployment's fixed port.
  RESOURCE_LOCK "quorvale_instance;quorvale-test-deployment-ports"
  ENVIRONMENT "QV_PIPE_LAUNCHER=$<TARGET_FILE:quorvale-pipe>;QV_DEMO_GAME=$<TARGET_FILE:quorvale-demo-game>;QV_WINE_RUN=${PROJECT_SOURCE_DIR}/cmake/wine-run;QV_NODE_VIEW=${PROJECT_SOURCE_DIR}/tools/node-view/view.mjs;QV_UPDATE_INSTALLERS=${qv_updates};QV_LAUNCHER_VERSION=${QV_LAUNCHER_VERSION};QV_FLOW_PREFIX=${CMAKE_CURRENT_BINARY_DIR}/flow-prefix;QV_TEST_PKI=${qv_test_pki};QV_TEST_HTTPS_PORT=${qv_https_port};QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}${qv_flow_packer}")
