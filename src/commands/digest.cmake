# hash_sha1 over OpenSSL's libcrypto.
target_sources(qv_commands PRIVATE ${CMAKE_CURRENT_LIST_DIR}/digest.cpp)
target_link_libraries(qv_commands PRIVATE OpenSSL::Crypto)
