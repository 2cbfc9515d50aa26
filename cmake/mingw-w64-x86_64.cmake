# Cross-building for 64-bit Windows with Debian's mingw-w64 toolchain
# (g++-mingw-w64-x86-64, binutils-mingw-w64-x86-64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUENLOW_MINGW_PREFIX x86_64-w64-mingw32)
# The posix-thread compilers: GoogleTest needs std::mutex, which the
# win32-thread ones lack. The launcher is unaffected, as it links no C++
# runtime and no threads library: both give it the same bytes.
set(CMAKE_C_COMPILER ${QUENLOW_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUENLOW_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QUENLOW_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUENLOW_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
