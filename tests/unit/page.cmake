# The page's tests run once, on the build machine (the Linux build).
if(NOT QV_PLATFORM STREQUAL "posix")
  return()
endif()
# The page's own tests (node's test runner) and its type check.
find_program(QV_NPM npm)
if(QV_NPM)
  add_test(NAME page.test COMMAND ${QV_NPM} run --silent test WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/page)
  add_test(NAME page.typecheck COMMAND ${QV_NPM} run --silent typecheck WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/page)
  set_tests_properties(page.test page.typecheck PROPERTIES TIMEOUT 300 LABELS unit)
endif()
