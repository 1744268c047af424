qv_add_test(NAME dispatch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cpp
  LIBS qv_app_core qv_shell_core)
qv_add_test(NAME delivery_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/delivery_test.cpp LIBS qv_shell_core)
qv_add_test(NAME second_launch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/second_launch_test.cpp
  LIBS qv_second_launch)
qv_add_test(NAME main_loop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_loop_test.cpp LIBS qv_shell)
# The plug-ins' POSIX side; the Windows one is tested in tests/windows.
if(QV_PLATFORM STREQUAL "posix")
  qv_add_test(NAME log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp LIBS qv_plugins)
  qv_add_test(NAME single_instance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/single_instance_posix_test.cpp
    LIBS qv_plugins PkgConfig::GLIB)
endif()
