# download_update: the delta download of a new archive against the kept one. The pure
# planning (delta_plan), the multipart reader and the range requests over libcurl's
# multi interface (delta_fetch) are apart; a whole download is download_file's own code.
target_sources(qv_commands PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/delta.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delta_fetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delta_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delta_multipart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delta_plan.cpp)
target_link_libraries(qv_commands PRIVATE qv_net qv_zip)
