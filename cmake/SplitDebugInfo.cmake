# qv_split_debug_info(TARGET): on release builds, moves TARGET's debug information into
# TARGET.debug beside it and leaves in the program only a .gnu_debuglink naming that file
# (with its checksum), so a debugger given the folder finds the symbols again. The static
# runtime and libraries bring about half the program's size in debug sections. Other
# build types keep their symbols in the program.
function(qv_split_debug_info target)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    return()
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "qv_split_debug_info needs objcopy (CMAKE_OBJCOPY)")
  endif()
  set(program $<TARGET_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${program} ${program}.debug
    # --strip-all drops the debug sections and the COFF symbol table; the loader needs
    # neither, and the sections it does read (.reloc, .rsrc, .tls) stay.
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${program}.debug ${program}
    VERBATIM)
endfunction()
