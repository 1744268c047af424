# Linux only: minisign, posix_spawn and the installer step of Linux.
if(NOT QV_PLATFORM STREQUAL "posix")
  return()
endif()
# The updater against real minisign signatures and a real HTTP server on loopback.
find_program(QV_MINISIGN minisign REQUIRED)
qv_add_test(NAME self_update_signature_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/self_update_signature_test.cpp
  LIBS qv_self_update_core PkgConfig::SODIUM
  TIMEOUT 60
  LABELS integration)
target_compile_definitions(self_update_signature_test PRIVATE QV_MINISIGN="${QV_MINISIGN}")

add_executable(self_update_install_helper ${CMAKE_CURRENT_LIST_DIR}/self_update_install_helper.cpp)
target_link_libraries(self_update_install_helper PRIVATE qv_self_update_core qv_warnings)
qv_add_test(NAME self_update_http_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/self_update_http_test.cpp
  LIBS qv_self_update_core qv_log PkgConfig::SODIUM ZLIB::ZLIB
  TIMEOUT 60
  LABELS integration)
add_dependencies(self_update_http_test self_update_install_helper)
# The slow servers of the check's deadline cases are tests/support/http_test_server.py.
find_program(QV_TEST_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QV_TEST_PYTHON)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(QV_TEST_PYTHON ${Python3_EXECUTABLE})
endif()
target_compile_definitions(self_update_http_test PRIVATE QV_PYTHON="${QV_TEST_PYTHON}"
  QV_MINISIGN="${QV_MINISIGN}" QV_INSTALL_HELPER="$<TARGET_FILE:self_update_install_helper>")

# The Windows installer step's PowerShell call run by a real PowerShell: NuGet's dotnet
# tool, installed into the build tree by a fixture (which leaves a note, and the tests
# skip, only when NuGet cannot be reached).
set(QV_PWSH_VERSION 7.6.9)
set(qv_pwsh_dir ${PROJECT_BINARY_DIR}/tools/pwsh-${QV_PWSH_VERSION})
add_test(NAME pwsh_install COMMAND ${CMAKE_CURRENT_LIST_DIR}/install-pwsh ${qv_pwsh_dir} ${QV_PWSH_VERSION})
set_tests_properties(pwsh_install PROPERTIES FIXTURES_SETUP pwsh TIMEOUT 600 LABELS integration)
qv_add_test(NAME self_update_powershell_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/self_update_powershell_test.cpp
  LIBS qv_self_update_core qv_os
  TIMEOUT 180
  LABELS integration
  PROPERTIES FIXTURES_REQUIRED pwsh)
target_compile_definitions(self_update_powershell_test PRIVATE QV_PWSH_DIR="${qv_pwsh_dir}")

# The elevated task's action run by the same PowerShell, with the real packages' own
# Authenticode signatures (wixl, osslsigncode) and stand-ins for msiexec and icacls.
find_program(QV_WIXL wixl)
find_program(QV_OSSLSIGNCODE osslsigncode)
if(QV_WIXL AND QV_OSSLSIGNCODE)
  add_test(NAME elevated_update_task
    COMMAND ${QV_TEST_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/elevated_update_test.py
      --pwsh ${qv_pwsh_dir} --script ${PROJECT_SOURCE_DIR}/tools/elevated-update/install-update.ps1
      --fixtures ${PROJECT_SOURCE_DIR}/tests/windows/fixtures --work ${CMAKE_CURRENT_BINARY_DIR}/elevated-update)
  set_tests_properties(elevated_update_task PROPERTIES TIMEOUT 300 LABELS integration
    FIXTURES_REQUIRED pwsh SKIP_RETURN_CODE 77)
else()
  message(WARNING "elevated_update_task is left out: it needs wixl and osslsigncode (msitools)")
endif()
