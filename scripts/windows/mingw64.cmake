# CMake toolchain file for cross-compiling to 64-bit Windows with Debian's
# MinGW-w64 (GCC 12 with posix threads: g++-mingw-w64-x86-64-posix and
# binutils-mingw-w64-x86-64).
#
# scripts/windows/sdk copies this file into the SDK folder and builds with
# that copy, so the SDK does not depend on this tree. The SDK folder is taken,
# in this order, from the folder holding the copy (recognised by the
# `recipe` file the script writes there), from CORVANE_WIN_SDK, or from the
# default /var/cache/corvane/win-sdk-6.4.2.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_corvane_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_corvane_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_corvane_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_corvane_triple}-windres)
set(CMAKE_AR ${_corvane_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_corvane_triple}-ranlib CACHE FILEPATH "")

if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/recipe")
  set(_corvane_sdk "${CMAKE_CURRENT_LIST_DIR}")
elseif(DEFINED ENV{CORVANE_WIN_SDK})
  set(_corvane_sdk "$ENV{CORVANE_WIN_SDK}")
else()
  set(_corvane_sdk /var/cache/corvane/win-sdk-6.4.2)
endif()

# Libraries, headers and CMake packages come only from the MinGW root and the
# SDK; programs (moc, rcc, qsb, ...) only from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${_corvane_triple} "${_corvane_sdk}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
