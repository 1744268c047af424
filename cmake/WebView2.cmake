# The WebView2 SDK that scripts/build-windows fetched from NuGet: its headers, with the
# one shim mingw needs, and the loader DLL that ships beside the program. The SDK is
# never part of the tree.
include_guard(GLOBAL)

if(NOT QV_WEBVIEW2_SDK OR NOT EXISTS "${QV_WEBVIEW2_SDK}/include/WebView2.h")
  message(FATAL_ERROR "QV_WEBVIEW2_SDK must name the WebView2 SDK that scripts/build-windows fetched")
endif()

# WebView2.h includes "EventToken.h"; mingw ships it as "eventtoken.h", and the build
# machine's file system tells the two apart.
set(qv_webview2_shim ${CMAKE_BINARY_DIR}/generated/webview2-shim)
file(CONFIGURE OUTPUT ${qv_webview2_shim}/EventToken.h
  CONTENT "#pragma once\n#include <eventtoken.h>\n")

add_library(qv_webview2_sdk INTERFACE)
# SYSTEM: our warning set is for our code, not the SDK's header.
target_include_directories(qv_webview2_sdk SYSTEM INTERFACE ${QV_WEBVIEW2_SDK}/include ${qv_webview2_shim})
target_link_libraries(qv_webview2_sdk INTERFACE ole32 shlwapi uuid)

# qv_ship_webview2_loader(TARGET): the loader goes beside the program, which loads it at
# run time (the SDK's static library is MSVC code that mingw cannot link).
function(qv_ship_webview2_loader target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_WEBVIEW2_SDK}/x64/WebView2Loader.dll
            $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()

# qv_webview2_stubs(OUTPUT INTERFACE...): test stand-ins generated from the SDK's header.
function(qv_webview2_stubs output)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_command(OUTPUT ${output}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/support/com_stubs.py
            ${QV_WEBVIEW2_SDK}/include/WebView2.h ${output} ${ARGN}
    DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/com_stubs.py ${QV_WEBVIEW2_SDK}/include/WebView2.h
    COMMENT "Generating WebView2 test stubs"
    VERBATIM)
endfunction()
