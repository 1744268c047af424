# The ZIP reader over real archives, the extraction command and the open command. The
# archives are made at build time on the build machine (tests/support/zip_fixtures.py)
# by the system's Python, which starts faster than a version manager's shim.
find_program(QV_TEST_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QV_TEST_PYTHON)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(QV_TEST_PYTHON ${Python3_EXECUTABLE})
endif()
set(qv_zip_fixtures ${PROJECT_BINARY_DIR}/tests/zip-fixtures)
add_custom_command(
  OUTPUT ${qv_zip_fixtures}/.stamp
  COMMAND ${QV_TEST_PYTHON} ${PROJECT_SOURCE_DIR}/tests/support/zip_fixtures.py ${qv_zip_fixtures}
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/zip_fixtures.py ${PROJECT_SOURCE_DIR}/tests/support/zipwriter.py
  COMMENT "Making the ZIP fixtures"
  VERBATIM)
add_custom_target(qv_zip_fixtures ALL DEPENDS ${qv_zip_fixtures}/.stamp)

qv_add_test(NAME zip_archives_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zip_archives_test.cpp
  LIBS qv_zip TIMEOUT 120 LABELS integration)
add_dependencies(zip_archives_test qv_zip_fixtures)
if(QV_PLATFORM STREQUAL "posix")
  # Bounded memory through a child's address-space cap, and POSIX permissions.
  target_sources(zip_archives_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/zip_archives_posix_test.cpp)
  qv_add_test(NAME extract_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/extract_test.cpp
    LIBS qv_commands qv_zip TIMEOUT 120 LABELS integration)
  add_dependencies(extract_test qv_zip_fixtures)
  qv_add_test(NAME open_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/open_test.cpp
    LIBS qv_commands TIMEOUT 60 LABELS integration)
endif()
