# Two releases of one game, packed by several ZIP writers, made at build time on the
# build machine (tests/support/delta_fixtures.py): the Windows build's tests under wine
# read the very same archives.
find_program(QV_TEST_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QV_TEST_PYTHON)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(QV_TEST_PYTHON ${Python3_EXECUTABLE})
endif()
set(qv_delta_fixtures ${PROJECT_BINARY_DIR}/tests/delta-fixtures)
add_custom_command(
  OUTPUT ${qv_delta_fixtures}/.stamp
  COMMAND ${QV_TEST_PYTHON} ${PROJECT_SOURCE_DIR}/tests/support/delta_fixtures.py ${qv_delta_fixtures}
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/delta_fixtures.py ${PROJECT_SOURCE_DIR}/tests/support/zipwriter.py
  COMMENT "Making the delta download's releases"
  VERBATIM)
add_custom_target(qv_delta_fixtures ALL DEPENDS ${qv_delta_fixtures}/.stamp)

# Linux only: nginx and the Python server are started with posix_spawn (tests/windows
# runs the Windows build of the command against the Python server).
if(NOT QV_PLATFORM STREQUAL "posix")
  return()
endif()
# download_update against nginx (Debian's package) and tests/support/range_server.py.
qv_add_test(NAME delta_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/delta_test.cpp
  LIBS qv_commands qv_net qv_zip
  TIMEOUT 60
  LABELS integration)
target_compile_definitions(delta_test PRIVATE QV_PYTHON="${QV_TEST_PYTHON}")
add_dependencies(delta_test qv_delta_fixtures)

# Archives with a chunk index, made by the test on the chunks library, against the
# install folder's files.
qv_add_test(NAME delta_chunked_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/delta_chunked_test.cpp
  LIBS qv_commands qv_chunks qv_net qv_zip
  TIMEOUT 120
  LABELS integration)
target_compile_definitions(delta_chunked_test PRIVATE QV_PYTHON="${QV_TEST_PYTHON}")
