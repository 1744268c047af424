# The Windows libraries: static archives that scripts/build-windows cross-builds into
# QV_WINDOWS_DEPS, plus Debian's mingw zlib. The targets keep the names the Linux build
# uses, so a module links the same names on both platforms. No OpenSSL here: SHA-1 comes
# from BCrypt and HTTPS from libcurl's Schannel.
if(NOT QV_WINDOWS_DEPS OR NOT EXISTS "${QV_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR
    "QV_WINDOWS_DEPS must name the prefix scripts/build-windows built (see docs/windows.md)")
endif()

# The platform module prefers DLL import libraries; our programs link everything in.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# windows.h without min/max macros and the rarely used headers; wide Win32 calls by default.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
# Without BZ_EXPORT, bzlib.h on Windows declares pointers to be filled from a DLL.
set_property(TARGET BZip2::BZip2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS BZ_EXPORT)

# qv_static_package(TARGET PREFIX MODULES...): an imported target from pkg-config's static
# flags (Libs.private and Requires.private), which IMPORTED_TARGET does not use.
function(qv_static_package target prefix)
  pkg_check_modules(${prefix} REQUIRED ${ARGN})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${prefix}_STATIC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${prefix}_STATIC_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${${prefix}_STATIC_LDFLAGS}")
endfunction()

qv_static_package(PkgConfig::ZSTD QV_ZSTD libzstd)
qv_static_package(PkgConfig::SODIUM QV_SODIUM libsodium)
qv_static_package(PkgConfig::BROTLI QV_BROTLI libbrotlienc libbrotlidec)
qv_static_package(CURL::libcurl QV_CURL libcurl)
# The static archives export nothing: the headers must not ask for DLL imports.
set_property(TARGET PkgConfig::SODIUM APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)

# The WebView2 SDK (headers and the loader DLL) that scripts/build-windows fetched.
set(QV_WEBVIEW2_SDK "" CACHE PATH "The WebView2 SDK folder scripts/build-windows fills")

if(QV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # Listing the tests runs them under wine; do it when CTest runs, not at every link.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
