# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (POSIX threads),
# against the dependency prefix that scripts/build-windows.sh builds; the
# programs are linked statically and run under Wine here.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DVEXMORIL_WINDOWS_PREFIX=<prefix> ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VEXMORIL_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VEXMORIL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEXMORIL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VEXMORIL_MINGW_TRIPLET}-windres)

# The prefix is handed on to the compiler checks CMake runs in projects of
# their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEXMORIL_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${VEXMORIL_MINGW_TRIPLET})
if(VEXMORIL_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${VEXMORIL_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything static: the programs then need only the system's own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs (and their test listing) run through Wine. Debian puts the
# 64-bit loader in Wine's library folder; `wine` falls back to it with a
# warning on standard error.
find_program(VEXMORIL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VEXMORIL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXMORIL_WINE})
endif()
