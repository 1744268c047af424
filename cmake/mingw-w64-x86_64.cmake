# Cross-builds for Windows x86-64 with Debian's mingw-w64 compilers (posix thread model),
# linked statically so the programs import only Windows DLLs. Tests run under wine through
# wine-run beside this file. QV_WINDOWS_DEPS is the prefix scripts/build-windows fills
# with the cross-built dependencies.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(qv_mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${qv_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${qv_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${qv_mingw_triple}-windres)
# The "-posix" suffix hides the tool prefix from CMake's guess, so name the binutils.
find_program(CMAKE_AR ${qv_mingw_triple}-ar REQUIRED)
find_program(CMAKE_RANLIB ${qv_mingw_triple}-ranlib REQUIRED)
find_program(CMAKE_NM ${qv_mingw_triple}-nm)
find_program(CMAKE_OBJDUMP ${qv_mingw_triple}-objdump)
find_program(CMAKE_STRIP ${qv_mingw_triple}-strip)

set(QV_WINDOWS_DEPS "$ENV{QV_WINDOWS_DEPS}" CACHE PATH
  "Prefix of the cross-built Windows dependencies (filled by scripts/build-windows)")
# try_compile projects read this file again; they need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${qv_mingw_triple})
if(QV_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${QV_WINDOWS_DEPS})
  # pkg-config runs on the build machine but must only see the Windows libraries.
  set(ENV{PKG_CONFIG_LIBDIR} "${QV_WINDOWS_DEPS}/lib/pkgconfig:${QV_WINDOWS_DEPS}/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: the programs ship without any DLL of ours beside them.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
