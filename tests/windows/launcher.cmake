# Tests of the Windows launcher that need Windows itself: real processes, real installers,
# the launcher's resources. They run under wine (with a display: the launcher makes its
# window, msiexec its progress bar).

# Real installers, made by Debian's tools at build time.
find_program(QV_MAKENSIS makensis REQUIRED)
find_program(QV_WIXL wixl REQUIRED)
set(qv_fixtures_in ${CMAKE_CURRENT_SOURCE_DIR}/fixtures)
set(qv_fixtures ${CMAKE_CURRENT_BINARY_DIR}/fixtures)
add_custom_command(
  OUTPUT ${qv_fixtures}/exe-installer.exe
  COMMAND ${CMAKE_COMMAND} -E make_directory ${qv_fixtures}
  COMMAND ${QV_MAKENSIS} -V2 -DOUT=${qv_fixtures}/exe-installer.exe ${qv_fixtures_in}/exe-installer.nsi
  DEPENDS ${qv_fixtures_in}/exe-installer.nsi
  VERBATIM)
add_custom_command(
  OUTPUT ${qv_fixtures}/msi-installer.msi
  COMMAND ${CMAKE_COMMAND} -E make_directory ${qv_fixtures}
  COMMAND ${QV_WIXL} -a x64 -o ${qv_fixtures}/msi-installer.msi ${qv_fixtures_in}/msi-installer.wxs
  # wixl finds the packaged file relative to where it runs.
  WORKING_DIRECTORY ${qv_fixtures_in}
  DEPENDS ${qv_fixtures_in}/msi-installer.wxs ${qv_fixtures_in}/installed-by-msi.txt
  VERBATIM)
add_custom_target(qv_installer_fixtures ALL
  DEPENDS ${qv_fixtures}/exe-installer.exe ${qv_fixtures}/msi-installer.msi)

set(qv_launcher quorvale)

# qv_win32_test(NAME SOURCES... LIBS... [LOCK name] [TIMEOUT s])
function(qv_win32_test)
  cmake_parse_arguments(T "" "NAME;LOCK;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main qv_warnings)
  target_compile_definitions(${T_NAME} PRIVATE
    QV_LAUNCHER_EXE="$<TARGET_FILE:${qv_launcher}>"
    QV_INSTALLER_FIXTURES="${qv_fixtures}")
  set(properties TIMEOUT ${T_TIMEOUT} LABELS win32)
  if(T_LOCK)
    # Tests that take a machine-wide name (the launcher's mutex, an installed product)
    # run one at a time.
    list(APPEND properties RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${T_NAME} NO_PRETTY_VALUES PROPERTIES ${properties} DISCOVERY_TIMEOUT 60)
endfunction()

qv_win32_test(NAME main_loop_win32_test SOURCES main_loop_win32_test.cpp LIBS qv_shell)
qv_win32_test(NAME single_instance_win32_test SOURCES single_instance_win32_test.cpp
  LIBS qv_plugins qv_second_launch qv_self_update_core qv_os LOCK quorvale_instance TIMEOUT 300)
# quorvale.exe needs a WebView2 runtime to keep running, and wine has none: the
# single-instance tests start a copy of it beside a loader whose runtime never finishes
# starting, so the launcher runs up to an empty window.
set(qv_pending ${CMAKE_CURRENT_BINARY_DIR}/pending-runtime)
add_library(qv_pending_webview2_loader SHARED pending_webview2_loader.cpp)
target_link_libraries(qv_pending_webview2_loader PRIVATE ole32)
target_link_options(qv_pending_webview2_loader PRIVATE -static)
set_target_properties(qv_pending_webview2_loader PROPERTIES
  OUTPUT_NAME WebView2Loader PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${qv_pending})
# Naming the target in DEPENDS copies the program again whenever it is relinked.
add_custom_command(OUTPUT ${qv_pending}/quorvale.exe
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quorvale> ${qv_pending}/quorvale.exe
  DEPENDS quorvale
  VERBATIM)
add_custom_target(qv_pending_launcher DEPENDS ${qv_pending}/quorvale.exe)
add_dependencies(qv_pending_launcher qv_pending_webview2_loader)
add_dependencies(single_instance_win32_test qv_pending_launcher)
target_compile_definitions(single_instance_win32_test PRIVATE
  QV_INSTANCE_LAUNCHER_EXE="${qv_pending}/quorvale.exe")
qv_win32_test(NAME installer_win32_test SOURCES installer_win32_test.cpp
  LIBS qv_self_update_core qv_os LOCK installer_fixture TIMEOUT 400)
add_dependencies(installer_win32_test qv_installer_fixtures)
# powershell.exe's stand-in for the PowerShell route: it records how it was started.
add_executable(qv_powershell_standin powershell_standin.cpp)
target_link_libraries(qv_powershell_standin PRIVATE qv_warnings)
add_dependencies(installer_win32_test qv_powershell_standin)
target_compile_definitions(installer_win32_test PRIVATE
  QV_POWERSHELL_STANDIN="$<TARGET_FILE:qv_powershell_standin>")
# A process that holds a file open in an earlier update's folder.
add_executable(qv_file_holder file_holder.cpp)
target_link_options(qv_file_holder PRIVATE -municode)
target_link_libraries(qv_file_holder PRIVATE qv_warnings)
add_dependencies(installer_win32_test qv_file_holder)
target_compile_definitions(installer_win32_test PRIVATE QV_FILE_HOLDER="$<TARGET_FILE:qv_file_holder>")
# The same stand-in is the program the shell "open" operation starts.
qv_win32_test(NAME shell_open_win32_test SOURCES shell_open_win32_test.cpp LIBS qv_os)
add_dependencies(shell_open_win32_test qv_powershell_standin)
target_compile_definitions(shell_open_win32_test PRIVATE QV_STANDIN_EXE="$<TARGET_FILE:qv_powershell_standin>")
qv_win32_test(NAME resources_win32_test SOURCES resources_win32_test.cpp LIBS qv_os version)
add_dependencies(resources_win32_test ${qv_launcher} quorvale-pipe)
# The test build overrides the launcher's version (CMakePresets.json), so a resource that
# still took the project's shows.
target_compile_definitions(resources_win32_test PRIVATE QV_PIPE_LAUNCHER_EXE="$<TARGET_FILE:quorvale-pipe>"
  QV_LAUNCHER_VERSION="${QV_LAUNCHER_VERSION}" QV_PROJECT_VERSION="${PROJECT_VERSION}")

# The launcher ships alone: every DLL it imports is part of Windows.
add_test(NAME launcher_imports_only_windows_dlls
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DPROGRAM=$<TARGET_FILE:${qv_launcher}>
          -P ${PROJECT_SOURCE_DIR}/cmake/CheckWindowsImports.cmake)
set_tests_properties(launcher_imports_only_windows_dlls PROPERTIES LABELS win32)
