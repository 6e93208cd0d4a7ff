# Cross-building for 64-bit Windows on Debian with MinGW-w64 (the POSIX
# thread model, for std::thread and std::mutex), run under Wine.
#
# KIVO_WINDOWS_DEPS names the folder the Windows libusb and GoogleTest were
# installed into (scripts/windows/build-deps.sh); it is searched before the
# MinGW system folder, and pkg-config sees only its .pc files, never the
# build machine's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KIVO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KIVO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIVO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KIVO_MINGW}-windres)

set(KIVO_WINDOWS_DEPS "" CACHE PATH "Folder holding the Windows builds of libusb and GoogleTest")
# The checks CMake compiles read this file again in the same process: they
# get the folder too, so they do not point pkg-config elsewhere.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIVO_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH ${KIVO_WINDOWS_DEPS} /usr/${KIVO_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} "${KIVO_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The C++ and GCC runtimes and winpthreads are linked into each program, so
# a program needs no DLL of the compiler; zlib is linked statically too.
# libusb stays a DLL (see README-windows.txt).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(ZLIB_USE_STATIC_LIBS ON)

# ctest and gtest's discovery run the programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run.sh ${CMAKE_BINARY_DIR})
