# hash_sha1 over OpenSSL's libcrypto, and the digest that download_file takes of what
# it writes.
target_sources(qv_commands PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/digest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/digest_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sha1.cpp)
target_link_libraries(qv_commands PRIVATE OpenSSL::Crypto)
