# install_update and recover_update over releases made at build time by Info-ZIP's zip
# (tests/support/release_fixtures.py), on real file systems: kill -9 at every step, a full
# tmpfs, links planted in the install folder, a file the system holds busy.
find_program(QV_TEST_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QV_TEST_PYTHON)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(QV_TEST_PYTHON ${Python3_EXECUTABLE})
endif()
set(qv_release_fixtures ${PROJECT_BINARY_DIR}/tests/release-fixtures)
add_custom_command(
  OUTPUT ${qv_release_fixtures}/.stamp
  COMMAND ${QV_TEST_PYTHON} ${PROJECT_SOURCE_DIR}/tests/support/release_fixtures.py ${qv_release_fixtures}
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/release_fixtures.py
  COMMENT "Making the release fixtures"
  VERBATIM)
add_custom_target(qv_release_fixtures ALL DEPENDS ${qv_release_fixtures}/.stamp)

if(QV_PLATFORM STREQUAL "posix")
  qv_add_test(NAME install_update_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_update_test.cpp
    LIBS qv_commands qv_os TIMEOUT 120 LABELS integration)
  add_dependencies(install_update_test qv_release_fixtures)
endif()

# The same install, the downloads before it and the page's folders on loop-mounted ext4
# and XFS images whose power is cut (root, losetup and the file systems' tools; the cases
# skip without them).
if(QV_PLATFORM STREQUAL "posix")
  qv_add_test(NAME power_cut_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/power_cut_test.cpp
    LIBS qv_commands qv_facilities_core qv_os TIMEOUT 300 LABELS integration)
  target_compile_definitions(power_cut_test PRIVATE QV_PYTHON="${QV_TEST_PYTHON}")
  add_dependencies(power_cut_test qv_release_fixtures qv_delta_fixtures)
endif()
