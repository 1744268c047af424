# qv_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [TIMEOUT <s>] [LABELS <l...>]
#             [PROPERTIES <CTest test properties...>])
# One GoogleTest binary per module; CTest runs each test case with a timeout.
function(qv_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(QV_PLATFORM STREQUAL "win32")
    # A module not yet ported to Windows leaves its tests out, and says so.
    foreach(lib ${T_LIBS})
      if(lib MATCHES "^qv_" AND NOT TARGET ${lib})
        message(STATUS "${T_NAME} is left out: ${lib} is not built for Windows yet")
        return()
      endif()
    endforeach()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main qv_warnings)
  target_compile_definitions(${T_NAME} PRIVATE
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(QV_PLATFORM STREQUAL "win32")
    # Under wine a process costs up to seconds to start: one CTest test per executable,
    # given time for all of its cases.
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ${T_PROPERTIES})
    return()
  endif()
  # Parameterised cases are named by their generators (tests/support/case_names.hpp),
  # not by CTest printing the parameter's bytes.
  gtest_discover_tests(${T_NAME}
    NO_PRETTY_VALUES
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ${T_PROPERTIES}
    DISCOVERY_TIMEOUT 60)
endfunction()
