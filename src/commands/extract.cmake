target_sources(qv_commands PRIVATE ${CMAKE_CURRENT_LIST_DIR}/extract.cpp)
target_link_libraries(qv_commands PRIVATE qv_zip)
