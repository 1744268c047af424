# One place for the warning set, applied per target so third-party code is not affected.
add_library(qv_warnings INTERFACE)
target_compile_options(qv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wimplicit-fallthrough -Wformat=2)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(qv_warnings INTERFACE -Wduplicated-cond -Wlogical-op)
endif()
if(QV_WERROR)
  target_compile_options(qv_warnings INTERFACE -Werror)
endif()
