# Cross-compiles for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu and runs the results
# under qemu-user (Debian: qemu-user), so that CTest and gtest_discover_tests start each program
# through it:
#   cmake -S . -B build-aarch64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# Without binfmt_misc the kernel cannot start an aarch64 program by itself, so whatever starts one
# (CTest, and the suite starting the tool) goes through the emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(APICK_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${APICK_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${APICK_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${APICK_CROSS_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Set APICK_QEMU (cache or environment) to use another emulator, or CMAKE_CROSSCOMPILING_EMULATOR
# itself to run the programs elsewhere.
if(NOT DEFINED APICK_QEMU)
  if(DEFINED ENV{APICK_QEMU})
    set(APICK_QEMU "$ENV{APICK_QEMU}")
  else()
    set(APICK_QEMU qemu-aarch64)
  endif()
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${APICK_QEMU};-L;/usr/${APICK_CROSS_TRIPLE}" CACHE STRING
    "Runs the aarch64 programs we build (qemu-aarch64 by default)")
