# The ZIP reader over real archives, the extraction command and the open command. The
# archives are made at test time (tests/support/zip_fixtures.py) by the system's Python,
# which starts faster than a version manager's shim.
find_program(QV_TEST_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QV_TEST_PYTHON)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(QV_TEST_PYTHON ${Python3_EXECUTABLE})
endif()
foreach(test zip_archives_test extract_test zip_to_folder_test)
  qv_add_test(NAME ${test} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${test}.cpp
    LIBS qv_commands qv_zip TIMEOUT 120 LABELS integration)
  target_compile_definitions(${test} PRIVATE QV_PYTHON="${QV_TEST_PYTHON}")
endforeach()
qv_add_test(NAME open_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/open_test.cpp
  LIBS qv_commands TIMEOUT 60 LABELS integration)
