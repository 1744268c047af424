# The updater against real minisign signatures and a real HTTP server on loopback.
find_program(QV_MINISIGN minisign REQUIRED)
qv_add_test(NAME update_signature_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_signature_test.cpp
  LIBS qv_update_core PkgConfig::SODIUM
  TIMEOUT 60
  LABELS integration)
target_compile_definitions(update_signature_test PRIVATE QV_MINISIGN="${QV_MINISIGN}")
