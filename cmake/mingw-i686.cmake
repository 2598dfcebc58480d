# Cross build for 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686).
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
# The -posix compilers: the -win32 variant has no std::mutex or std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(USBMM_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${USBMM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${USBMM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${USBMM_MINGW_TRIPLE}-windres)
# Named outright: CMake cannot derive the binutils prefix from a compiler name ending in -posix.
find_program(CMAKE_AR ${USBMM_MINGW_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB ${USBMM_MINGW_TRIPLE}-ranlib REQUIRED)
find_program(CMAKE_OBJDUMP ${USBMM_MINGW_TRIPLE}-objdump REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${USBMM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# add_test of a Windows program runs it under Wine (quiet, own prefix, virtual display).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
