# The WebView2 window on a stand-in runtime made from the SDK's own interfaces (the real
# runtime does not run under wine). It makes real windows: CTest runs under a display.
if(QV_PLATFORM STREQUAL "win32")
  set(qv_webview2_stub_header ${CMAKE_BINARY_DIR}/generated/webview2-stubs/webview2_stubs.hpp)
  qv_webview2_stubs(${qv_webview2_stub_header}
    ICoreWebView2_4 ICoreWebView2Settings6 ICoreWebView2Controller2 ICoreWebView2Environment
    ICoreWebView2WebResourceRequest ICoreWebView2WebResourceResponse
    ICoreWebView2WebResourceRequestedEventArgs ICoreWebView2WebMessageReceivedEventArgs
    ICoreWebView2NavigationStartingEventArgs ICoreWebView2NewWindowRequestedEventArgs
    ICoreWebView2ProcessFailedEventArgs ICoreWebView2DownloadStartingEventArgs
    ICoreWebView2PermissionRequestedEventArgs)
  qv_add_test(NAME window_webview2_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_webview2_test.cpp ${PROJECT_SOURCE_DIR}/tests/support/webview2_fake.cpp
            ${qv_webview2_stub_header}
    LIBS qv_shell qv_webview2_sdk LABELS unit display)
  target_include_directories(window_webview2_test PRIVATE ${CMAKE_BINARY_DIR}/generated/webview2-stubs)
  qv_ship_webview2_loader(window_webview2_test)
  # The launcher's icon group under the launcher's number: the window loads its icons
  # from the program's resources, and the test compares them with the .ico's images.
  set(qv_icon ${PROJECT_SOURCE_DIR}/icons/Quorvale.ico)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/window-test-icon.rc CONTENT "32512 ICON \"${qv_icon}\"\n")
  target_sources(window_webview2_test PRIVATE ${CMAKE_BINARY_DIR}/generated/window-test-icon.rc)
  set_source_files_properties(${CMAKE_BINARY_DIR}/generated/window-test-icon.rc PROPERTIES OBJECT_DEPENDS ${qv_icon})
  target_compile_definitions(window_webview2_test PRIVATE QV_ICON_FILE="${qv_icon}")
endif()
