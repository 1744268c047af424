# SHA-1 against the published vectors, on Linux and under wine.
qv_add_test(NAME sha1_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sha1_test.cpp LIBS qv_commands LABELS unit)
# Linux only: OpenSSL is the reference (sha1_test checks the Windows SHA-1).
if(NOT QV_PLATFORM STREQUAL "posix")
  return()
endif()
# hash_sha1 on real files, checked against OpenSSL's one-shot SHA1().
qv_add_test(NAME digest_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/digest_test.cpp
  LIBS qv_commands OpenSSL::Crypto
  LABELS unit)
