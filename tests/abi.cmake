# The module's binary interface, as a host sees it.

# A sanitized module needs its runtime loaded before any host code and
# exports the instrumentation's symbols; the plain builds check the ABI.
if(TQSER_SANITIZE)
  return()
endif()

# A host in C that loads the module and calls every device operation by its
# slot in the virtual table. It compiles against no header of the module and
# does not link it; like any host it supplies the spin-lock functions.
add_executable(abi_host_c abi_host.c)
set_target_properties(abi_host_c PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(abi_host_c PRIVATE -Wall -Wextra)
target_link_libraries(abi_host_c PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
add_dependencies(abi_host_c tqSer)
add_test(NAME abi_c_host COMMAND abi_host_c $<TARGET_FILE:tqSer>)
set_tests_properties(abi_c_host PROPERTIES TIMEOUT 120)

set(TQSER_ABI_CHECK ${CMAKE_CURRENT_SOURCE_DIR}/abi_check.sh)

# Exported names and needed libraries.
add_test(NAME abi_exports COMMAND sh ${TQSER_ABI_CHECK} exports ${CMAKE_READELF} $<TARGET_FILE:tqSer>)

# The module parses definition text and network input: it is built with the
# stack protector and fortified calls (those only when optimised), as the
# packages ship it.
if(TQSER_HARDEN AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_test(NAME abi_hardened COMMAND sh ${TQSER_ABI_CHECK} hardened ${CMAKE_READELF} $<TARGET_FILE:tqSer>)
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  # ELF class, machine, EABI version and hard-float calling convention.
  add_test(NAME abi_elf_arm COMMAND sh ${TQSER_ABI_CHECK} elf-arm ${CMAKE_READELF} $<TARGET_FILE:tqSer>)

  # Every import of the module and of the tool against the ABI lists of the
  # oldest C library they must load on, kept beside the tests.
  set(TQSER_ABI_LISTS "${CMAKE_CURRENT_SOURCE_DIR}/abi/glibc-2.17-armhf" CACHE PATH
    "ABI lists (VERSION SYMBOL a line) of the oldest ARM C library to load on")
  add_test(NAME abi_symbol_versions
    COMMAND sh ${TQSER_ABI_CHECK} versions ${CMAKE_READELF} $<TARGET_FILE:tqSer> ${TQSER_ABI_LISTS} module)
  add_test(NAME abi_symbol_versions_tool
    COMMAND sh ${TQSER_ABI_CHECK} versions ${CMAKE_READELF} $<TARGET_FILE:tqser> ${TQSER_ABI_LISTS} tool)

  # The check itself: a library bound to librt's clock_gettime@GLIBC_2.4,
  # the binding that once slipped through, must be refused by name.
  add_library(abi_wrong_binding SHARED abi_wrong_binding.c)
  add_test(NAME abi_check_refuses_wrong_binding
    COMMAND sh ${TQSER_ABI_CHECK} versions ${CMAKE_READELF} $<TARGET_FILE:abi_wrong_binding> ${TQSER_ABI_LISTS} module)
  set_tests_properties(abi_check_refuses_wrong_binding PROPERTIES
    PASS_REGULAR_EXPRESSION "clock_gettime@GLIBC_2.4: not defined at that version by the old C library \\(it has: libc GLIBC_2.17, librt GLIBC_2.4\\)")
endif()

# The tool's start-up shim on the C library it runs on (under qemu-arm the
# build's, on the bullseye preset Debian 11's).
if(TQSER_OLD_GLIBC)
  add_executable(abi_libc_start abi_libc_start.c)
  tqser_bind_old_glibc(abi_libc_start)
  add_test(NAME abi_libc_start COMMAND abi_libc_start start)
  set_tests_properties(abi_libc_start PROPERTIES ENVIRONMENT TQSER_START_CHECK=yes TIMEOUT 60)
endif()
