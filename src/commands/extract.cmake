target_sources(qv_commands PRIVATE ${CMAKE_CURRENT_LIST_DIR}/extract.cpp)
# One implementation file per platform for the shell "open" seam.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  target_sources(qv_commands PRIVATE ${CMAKE_CURRENT_LIST_DIR}/open_path_win32.cpp)
else()
  target_sources(qv_commands PRIVATE ${CMAKE_CURRENT_LIST_DIR}/open_path_posix.cpp)
  target_link_libraries(qv_commands PRIVATE PkgConfig::GLIB)
endif()
target_link_libraries(qv_commands PRIVATE qv_zip)
