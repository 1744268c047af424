# quorvale.exe started under wine without a WebView2 runtime, and without its loader.
if(QV_PLATFORM STREQUAL "win32" AND TARGET quorvale)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME e2e.windows_start
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/test_windows_start.py)
  set_tests_properties(e2e.windows_start PROPERTIES
    TIMEOUT 360 LABELS e2e
    # One launcher at a time in the shared wine prefix: a second would hand over and end.
    RESOURCE_LOCK quorvale_instance
    ENVIRONMENT "QV_EXE=$<TARGET_FILE:quorvale>;QV_WINE_RUN=${CMAKE_CROSSCOMPILING_EMULATOR}")
endif()
