qv_add_test(NAME dispatch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cpp
  LIBS qv_app_core qv_shell_core)
qv_add_test(NAME delivery_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/delivery_test.cpp LIBS qv_shell_core)
qv_add_test(NAME second_launch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/second_launch_test.cpp
  LIBS qv_second_launch)
qv_add_test(NAME main_loop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_loop_test.cpp LIBS qv_shell)
# The log file of a run, on both platforms.
qv_add_test(NAME log_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_file_test.cpp LIBS qv_plugins)
# The plug-ins' POSIX side; the Windows one is tested in tests/windows.
if(QV_PLATFORM STREQUAL "posix")
  qv_add_test(NAME log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp LIBS qv_plugins)
  qv_add_test(NAME single_instance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/single_instance_posix_test.cpp
    LIBS qv_plugins PkgConfig::GLIB)
endif()
# The application's exit under AddressSanitizer (GCC and Clang on Linux; mingw has none).
# The shell's files that run at exit are compiled into the test, so the sanitizer sees
# their reads; the library's copies of them are then never linked.
if(QV_PLATFORM STREQUAL "posix")
  qv_add_test(NAME app_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_test.cpp
            ${PROJECT_SOURCE_DIR}/src/shell/app.cpp ${PROJECT_SOURCE_DIR}/src/shell/delivery.cpp
    LIBS qv_facilities
    LABELS unit display)
  target_compile_options(app_test PRIVATE -fsanitize=address -fno-omit-frame-pointer)
  target_link_options(app_test PRIVATE -fsanitize=address)
endif()
# The window's size on screens too small for it, for both backends.
qv_add_test(NAME window_fit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_fit_test.cpp LIBS qv_shell_core)
