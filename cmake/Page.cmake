# Builds the page and packs it into the program (QV_PAGE_FILES_CPP).
set(QV_PAGE_DIST ${CMAKE_CURRENT_BINARY_DIR}/page-dist)
set(QV_PAGE_FILES_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/page_files.cpp)
find_program(QV_NODE node REQUIRED)

file(GLOB_RECURSE qv_page_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/page/src/* ${PROJECT_SOURCE_DIR}/page/public/* ${PROJECT_SOURCE_DIR}/page/index.html
  ${PROJECT_SOURCE_DIR}/page/build.mjs ${PROJECT_SOURCE_DIR}/page/package.json)

if(EXISTS ${PROJECT_SOURCE_DIR}/page/build.mjs)
  add_custom_command(
    OUTPUT ${QV_PAGE_DIST}/index.html
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${QV_PAGE_DIST}
    COMMAND ${CMAKE_COMMAND} -E env QV_PARAM_HOST=${QV_PARAM_HOST} QV_OFFLINE_PLAY=${QV_OFFLINE_PLAY} ${QV_NODE} ${PROJECT_SOURCE_DIR}/page/build.mjs
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/page/dist ${QV_PAGE_DIST}
    DEPENDS ${qv_page_sources}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/page
    COMMENT "Building the launcher page"
    VERBATIM)
else()
  add_custom_command(
    OUTPUT ${QV_PAGE_DIST}/index.html
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${QV_PAGE_DIST}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_CURRENT_SOURCE_DIR}/placeholder ${QV_PAGE_DIST}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/placeholder/index.html
    VERBATIM)
endif()

set(qv_page_roots ${QV_PAGE_DIST})
set(qv_page_deps ${QV_PAGE_DIST}/index.html)
if(QV_TEST_HOOKS)
  # Test builds also carry the pages the end-to-end tests drive the host with.
  list(APPEND qv_page_roots ${PROJECT_SOURCE_DIR}/tests/e2e/pages)
  file(GLOB_RECURSE qv_test_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/e2e/pages/*)
  list(APPEND qv_page_deps ${qv_test_pages})
endif()

if(CMAKE_CROSSCOMPILING)
  # The packer runs during the build, so it is built for the build machine by its own
  # compiler (the cross compiler's program would need wine).
  find_program(QV_HOST_CXX NAMES g++ c++ REQUIRED)
  set(qv_embed_tool ${CMAKE_CURRENT_BINARY_DIR}/host/qv_embed_page_files)
  add_custom_command(
    OUTPUT ${qv_embed_tool}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/host
    COMMAND ${QV_HOST_CXX} -std=c++23 -O2 -o ${qv_embed_tool}
            ${PROJECT_SOURCE_DIR}/src/shell/embed/embed_page_files.cpp -lbrotlienc
    DEPENDS ${PROJECT_SOURCE_DIR}/src/shell/embed/embed_page_files.cpp
    COMMENT "Building the page packer for the build machine"
    VERBATIM)
else()
  set(qv_embed_tool qv_embed_page_files)
endif()

add_custom_command(
  OUTPUT ${QV_PAGE_FILES_CPP}
  COMMAND ${qv_embed_tool} ${QV_PAGE_FILES_CPP} ${qv_page_roots}
  DEPENDS ${qv_embed_tool} ${qv_page_deps}
  COMMENT "Packing the page into the program"
  VERBATIM)
