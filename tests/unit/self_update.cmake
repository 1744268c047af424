# The updater's pure pieces: version order, manifest, request URL, Windows installer calls.
qv_add_test(NAME self_update_manifest_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/self_update_manifest_test.cpp
  LIBS qv_self_update_core
  LABELS unit)
qv_add_test(NAME self_update_windows_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/self_update_windows_test.cpp
  LIBS qv_self_update_core PkgConfig::SODIUM
  LABELS unit)
