# Linux only: the server is started with posix_spawn (tests/windows covers the Windows download).
if(NOT QV_PLATFORM STREQUAL "posix")
  return()
endif()
# download_file against tests/support/http_test_server.py on loopback. CTest runs
# each case in a process of its own, each starting the server: the system's
# interpreter starts fastest (a version manager's shim costs half a second).
find_program(QV_TEST_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QV_TEST_PYTHON)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(QV_TEST_PYTHON ${Python3_EXECUTABLE})
endif()
qv_add_test(NAME download_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_test.cpp
  LIBS qv_commands qv_net
  TIMEOUT 60
  LABELS integration)
target_compile_definitions(download_test PRIVATE QV_PYTHON="${QV_TEST_PYTHON}")
