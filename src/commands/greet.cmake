target_sources(qv_commands PRIVATE ${CMAKE_CURRENT_LIST_DIR}/greet.cpp)
