# The licence texts of what the Windows launcher carries, gathered at configure time into
# a licences folder beside the programs, which the package installs as it is:
#   - the libraries linked into it, kept by scripts/build-windows from Debian's source
#     packages it built them from (in the prefix, QV_WINDOWS_DEPS/licences);
#   - Debian's mingw zlib, the mingw-w64 runtime with winpthreads, and GCC's runtime
#     (libgcc and libstdc++ under the GCC Runtime Library Exception): the copyright files
#     of the Debian packages the toolchain links them from;
#   - the WebView2 SDK's licence and notice, for the loader DLL beside the program.
# None of them is kept in the tree.
include_guard(GLOBAL)
include(WebView2)

if(NOT EXISTS "${QV_WINDOWS_DEPS}/licences/.complete")
  message(FATAL_ERROR "${QV_WINDOWS_DEPS} holds no licence texts: run scripts/build-windows --prepare")
endif()

# The name shipped, then where it comes from.
set(qv_licences
  curl-LICENSE.txt ${QV_WINDOWS_DEPS}/licences/curl-LICENSE.txt
  bzip2-LICENSE.txt ${QV_WINDOWS_DEPS}/licences/bzip2-LICENSE.txt
  zstd-LICENSE.txt ${QV_WINDOWS_DEPS}/licences/zstd-LICENSE.txt
  libsodium-LICENSE.txt ${QV_WINDOWS_DEPS}/licences/libsodium-LICENSE.txt
  brotli-LICENSE.txt ${QV_WINDOWS_DEPS}/licences/brotli-LICENSE.txt
  nlohmann-json-LICENSE.txt ${QV_WINDOWS_DEPS}/licences/nlohmann-json-LICENSE.txt
  zlib-LICENSE.txt /usr/share/doc/libz-mingw-w64-dev/copyright
  mingw-w64-LICENSE.txt /usr/share/doc/mingw-w64-x86-64-dev/copyright
  gcc-runtime-LICENSE.txt /usr/share/doc/gcc-mingw-w64-base/copyright
  WebView2-LICENSE.txt ${QV_WEBVIEW2_SDK}/LICENSE.txt
  WebView2-NOTICE.txt ${QV_WEBVIEW2_SDK}/NOTICE.txt)

# The folder the programs of this directory ship with; configure_file copies again when a
# source changes (a new library version, an upgraded toolchain).
set(QV_LICENCES_DIR ${CMAKE_CURRENT_BINARY_DIR}/licences)
file(REMOVE_RECURSE ${QV_LICENCES_DIR})
while(qv_licences)
  list(POP_FRONT qv_licences shipped source)
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "The licence text ${shipped} comes from ${source}, which is missing")
  endif()
  configure_file(${source} ${QV_LICENCES_DIR}/${shipped} COPYONLY)
endwhile()
