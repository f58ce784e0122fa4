# Debian's cross toolchain for 32-bit ARM, hard-float ABI.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TQSER_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${TQSER_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TQSER_TRIPLE}-g++)
set(TQSER_SYSROOT /usr/${TQSER_TRIPLE})

set(CMAKE_FIND_ROOT_PATH ${TQSER_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the ARM binaries through user-mode emulation; -L lets the
# emulated loader find the cross C library.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${TQSER_SYSROOT})
