# The operating-system layer: paths, files and folders, on Linux and under wine.
qv_add_test(NAME os_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/os_test.cpp LIBS qv_os LABELS unit)
