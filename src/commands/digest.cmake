# hash_sha1 over the system's SHA-1 (OpenSSL's libcrypto on Linux, BCrypt on Windows),
# and the digest that download_file takes of what it writes.
target_sources(qv_commands PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/digest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/digest_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sha1.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sha1_${QV_PLATFORM}.cpp)
if(QV_PLATFORM STREQUAL "win32")
  target_link_libraries(qv_commands PRIVATE bcrypt)
else()
  target_link_libraries(qv_commands PRIVATE OpenSSL::Crypto)
endif()
