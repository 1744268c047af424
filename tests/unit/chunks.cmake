qv_add_test(NAME chunks_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/chunks_test.cpp LIBS qv_chunks qv_zip ZLIB::ZLIB TIMEOUT 60)
