# The Windows build, first stage: the parts of the modules that compile for Windows as
# they are, and their tests, run under wine by CTest. The modules' own CMakeLists.txt
# still name POSIX files; once the platform layer picks files by QV_PLATFORM, the top
# level adds the module folders here as it does on Linux and this list goes away.
# docs/windows.md lists what keeps each remaining file out.
set(qv_src ${PROJECT_SOURCE_DIR}/src)

# The ZIP reader without its file source (file_source.cpp reads through src/os).
add_library(qv_zip STATIC
  ${qv_src}/zip/archive.cpp ${qv_src}/zip/crc32.cpp ${qv_src}/zip/decoders.cpp
  ${qv_src}/zip/entry_reader.cpp ${qv_src}/zip/names.cpp ${qv_src}/zip/source.cpp)
target_include_directories(qv_zip PUBLIC ${qv_src})
target_link_libraries(qv_zip PRIVATE ZLIB::ZLIB BZip2::BZip2 PkgConfig::ZSTD qv_warnings)

# The updater's rules: version order, manifest, signature check, Windows installer calls.
add_library(qv_update_rules STATIC
  ${qv_src}/update/version.cpp ${qv_src}/update/manifest.cpp ${qv_src}/update/minisign.cpp
  ${qv_src}/update/windows_installer.cpp)
target_include_directories(qv_update_rules PUBLIC ${qv_src})
target_link_libraries(qv_update_rules
  PUBLIC nlohmann_json::nlohmann_json
  PRIVATE PkgConfig::SODIUM qv_warnings)

# download_file's pure pieces: the log message and the header parsing.
add_library(qv_download_detail STATIC ${qv_src}/commands/download_detail.cpp)
target_include_directories(qv_download_detail PUBLIC ${qv_src})
target_link_libraries(qv_download_detail PRIVATE qv_warnings)

# The shell's event delivery and async runtime (the rest of the shell needs the platform
# folders and the log).
add_library(qv_shell_delivery STATIC ${qv_src}/shell/delivery.cpp ${qv_src}/shell/runtime.cpp)
target_include_directories(qv_shell_delivery PUBLIC ${qv_src})
target_link_libraries(qv_shell_delivery
  PUBLIC nlohmann_json::nlohmann_json Threads::Threads PRIVATE qv_warnings)

if(QV_BUILD_TESTS)
  set(qv_unit ${PROJECT_SOURCE_DIR}/tests/unit)
  qv_add_test(NAME zip_test SOURCES ${qv_unit}/zip_test.cpp LIBS qv_zip ZLIB::ZLIB
    TIMEOUT 60 LABELS unit)
  qv_add_test(NAME update_manifest_test SOURCES ${qv_unit}/update_manifest_test.cpp
    LIBS qv_update_rules LABELS unit)
  qv_add_test(NAME update_windows_test SOURCES ${qv_unit}/update_windows_test.cpp
    LIBS qv_update_rules LABELS unit)
  qv_add_test(NAME download_detail_test SOURCES ${qv_unit}/download_detail_test.cpp
    LIBS qv_download_detail LABELS unit)
  qv_add_test(NAME delivery_test SOURCES ${qv_unit}/delivery_test.cpp LIBS qv_shell_delivery)
endif()

# The WebView2 window backend and its test on a stand-in runtime. It writes to the log,
# which builds for Windows with the platform layer; until then it is left out.
include(WebView2)
if(TARGET qv_log)
  add_library(qv_shell_webview2 STATIC
    ${qv_src}/shell/win32/window_win32.cpp ${qv_src}/shell/win32/web_page.cpp
    ${qv_src}/shell/win32/webview2.cpp ${qv_src}/shell/win32/webview2_loader.cpp
    ${qv_src}/shell/win32/wide_text.cpp ${qv_src}/shell/win32/own_origin_win32.cpp
    ${qv_src}/shell/page_bootstrap.cpp)
  target_include_directories(qv_shell_webview2 PUBLIC ${qv_src})
  target_link_libraries(qv_shell_webview2 PUBLIC qv_webview2_sdk PRIVATE CURL::libcurl qv_log qv_warnings)

  if(QV_BUILD_TESTS)
    set(qv_webview2_stub_header ${CMAKE_BINARY_DIR}/generated/webview2-stubs/webview2_stubs.hpp)
    qv_webview2_stubs(${qv_webview2_stub_header}
      ICoreWebView2 ICoreWebView2Settings3 ICoreWebView2Controller2 ICoreWebView2Environment
      ICoreWebView2WebResourceRequest ICoreWebView2WebResourceResponse
      ICoreWebView2WebResourceRequestedEventArgs ICoreWebView2WebMessageReceivedEventArgs
      ICoreWebView2NavigationStartingEventArgs ICoreWebView2NewWindowRequestedEventArgs
      ICoreWebView2ProcessFailedEventArgs)
    qv_add_test(NAME window_webview2_test
      SOURCES ${qv_unit}/window_webview2_test.cpp ${PROJECT_SOURCE_DIR}/tests/support/webview2_fake.cpp
              ${qv_webview2_stub_header}
      LIBS qv_shell_webview2 qv_shell_delivery LABELS unit display)
    target_include_directories(window_webview2_test PRIVATE ${CMAKE_BINARY_DIR}/generated/webview2-stubs)
    qv_ship_webview2_loader(window_webview2_test)
  endif()
endif()
