qv_add_test(NAME zip_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zip_test.cpp LIBS qv_zip ZLIB::ZLIB TIMEOUT 30)
