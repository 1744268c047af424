# The failure texts of the folder writer are shared with install_update.
target_sources(qv_commands PRIVATE ${CMAKE_CURRENT_LIST_DIR}/extract.cpp ${CMAKE_CURRENT_LIST_DIR}/unpack_failure.cpp)
target_link_libraries(qv_commands PRIVATE qv_zip)
