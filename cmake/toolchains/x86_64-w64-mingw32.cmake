# 64-bit Windows with Debian's MinGW-w64 GCC (posix threads: std::thread and std::mutex as the
# Linux build has them). The libraries built by scripts/build-windows-deps.sh are found in the
# prefix given as QUENROW_WINDOWS_DEPS (cache variable or environment).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUENROW_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUENROW_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUENROW_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUENROW_MINGW_TRIPLE}-windres)

if(NOT QUENROW_WINDOWS_DEPS AND DEFINED ENV{QUENROW_WINDOWS_DEPS})
  set(QUENROW_WINDOWS_DEPS "$ENV{QUENROW_WINDOWS_DEPS}")
endif()
# try_compile projects read this file again: hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUENROW_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${QUENROW_MINGW_TRIPLE} ${QUENROW_WINDOWS_DEPS})
# Programs come from the build machine (Debian's juceaide among them), everything else from the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the prefix's own .pc files, never the build machine's.
if(QUENROW_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${QUENROW_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
