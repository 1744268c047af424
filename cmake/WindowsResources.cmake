# qv_windows_resources(TARGET): the launcher's icon, version information and manifest,
# compiled by windres into TARGET.
function(qv_windows_resources target)
  set(QV_RC_ICON ${PROJECT_SOURCE_DIR}/icons/Quorvale.ico)
  # The manifest's assembly version is the launcher's, in four fields.
  set(QV_RC_MANIFEST ${PROJECT_BINARY_DIR}/generated/quorvale.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/src/app/win32/quorvale.manifest.in ${QV_RC_MANIFEST} @ONLY)
  # The same publisher name as the install folder's first segment.
  set(QV_RC_COMPANY "Tandrel Studios Inc")
  set(QV_RC_YEAR 2026)
  # Each program names its own file, so a renamed copy can still be told apart.
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(QV_RC_FILE_NAME ${name}${CMAKE_EXECUTABLE_SUFFIX})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/src/app/win32/quorvale.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${QV_RC_ICON};${QV_RC_MANIFEST}")
  target_sources(${target} PRIVATE ${rc})
endfunction()
