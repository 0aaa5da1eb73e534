# Windows x86-64 with mingw-w64, posix thread model, everything linked statically.
# The cross-built libraries live in a prefix given as -DWIN_DEPS_PREFIX=... or in
# the environment (scripts/build-windows-deps.sh prints it).
if(DEFINED CMAKE_FIND_LIBRARY_SUFFIXES)
  # Included once more after each project() (CMAKE_PROJECT_INCLUDE below), after
  # the platform files set ".dll.a;.a;.lib": only static archives may be found,
  # or find_library (and pkg_check_modules resolving -lpthread through it) picks
  # libpthread.dll.a and the static link fails.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  return()
endif()
set(CMAKE_PROJECT_INCLUDE ${CMAKE_CURRENT_LIST_FILE})

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   /usr/bin/${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER /usr/bin/${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER  /usr/bin/${_mingw}-windres)
set(CMAKE_AR     /usr/bin/${_mingw}-ar     CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${_mingw}-ranlib CACHE FILEPATH "")

if(NOT WIN_DEPS_PREFIX AND DEFINED ENV{WIN_DEPS_PREFIX})
  set(WIN_DEPS_PREFIX $ENV{WIN_DEPS_PREFIX})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WIN_DEPS_PREFIX)
set(CMAKE_FIND_ROOT_PATH ${WIN_DEPS_PREFIX} /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Set here and only here: exported from a shell it would leak into the Linux
# build, which would then link the Windows libcrypto.a.
set(ENV{PKG_CONFIG_LIBDIR} ${WIN_DEPS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs built here run under wine.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
