# download_file over libcurl. CURLOPT_PROTOCOLS_STR and CURLINFO_CAINFO need
# libcurl 7.85 or later.
target_sources(qv_commands PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/download.cpp
  ${CMAKE_CURRENT_LIST_DIR}/download_detail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/download_transfer.cpp)
target_link_libraries(qv_commands PRIVATE qv_net)
