# Debian 11's cross toolchain for 32-bit ARM (GCC 10, glibc 2.31), run inside
# the amd64 bullseye root that scripts/bullseye.sh makes; the tests run
# under qemu-arm on the libraries of its armhf bullseye root.
get_filename_component(TQSER_BULLSEYE ${CMAKE_CURRENT_LIST_DIR}/../build/bullseye ABSOLUTE)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TQSER_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${TQSER_BULLSEYE}/bin/${TQSER_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TQSER_BULLSEYE}/bin/${TQSER_TRIPLE}-g++)
set(CMAKE_AR ${TQSER_BULLSEYE}/bin/${TQSER_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TQSER_BULLSEYE}/bin/${TQSER_TRIPLE}-ranlib CACHE FILEPATH "")
set(TQSER_SYSROOT ${TQSER_BULLSEYE}/amd64/usr/${TQSER_TRIPLE})

set(CMAKE_FIND_ROOT_PATH ${TQSER_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${TQSER_BULLSEYE}/armhf)

# glibc 2.31 keeps the spin-lock functions in libpthread, which the module
# leaves to its host, so its own link would fail; the module built here only
# stands in until scripts/bullseye.sh puts today's in its place.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--no-as-needed -lpthread")
