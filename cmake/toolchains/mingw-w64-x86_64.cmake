# Cross-compiles for 64-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-x86-64-posix) and runs
# the results under wine (Debian: wine64), so that CTest and gtest_discover_tests start each .exe
# through it:
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
# A prefix with GoogleTest built for Windows goes into CMAKE_PREFIX_PATH (scripts/build-windows-gtest
# makes one).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(APICK_MINGW_TRIPLE x86_64-w64-mingw32)
# The "-posix" flavour: its C++ library has std::thread, std::mutex and std::jthread, which the
# "-win32" flavour leaves out.
set(CMAKE_C_COMPILER ${APICK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${APICK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${APICK_MINGW_TRIPLE}-windres)

# Headers and libraries come from the MinGW sysroot and from the prefixes in CMAKE_PREFIX_PATH
# (which hold libraries built for Windows, such as GoogleTest); programs that run during the build
# (python3, the emulator) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${APICK_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static executables need no MinGW runtime DLLs on wine's search path: without them a dynamically
# linked program exits with status 53 and, with wine's messages off, prints nothing.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Runs tests and the discovery of GoogleTest cases. Set APICK_WINE (cache or environment) to use
# another wine, or CMAKE_CROSSCOMPILING_EMULATOR itself to run them elsewhere.
if(NOT DEFINED APICK_WINE)
  if(DEFINED ENV{APICK_WINE})
    set(APICK_WINE "$ENV{APICK_WINE}")
  else()
    set(APICK_WINE /usr/lib/wine/wine64)
  endif()
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${APICK_WINE}" CACHE STRING
    "Runs the Windows programs we build (wine64 by default)")
