# The updater's pure pieces: version order, manifest, request URL, Windows installer calls.
qv_add_test(NAME update_manifest_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_manifest_test.cpp
  LIBS qv_update_core
  LABELS unit)
qv_add_test(NAME update_windows_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_windows_test.cpp
  LIBS qv_update_core PkgConfig::SODIUM
  LABELS unit)
