# SHA-1 against the published vectors, on Linux and under wine.
qv_add_test(NAME sha1_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sha1_test.cpp LIBS qv_commands LABELS unit)
