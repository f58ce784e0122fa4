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

if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  # ELF class, machine, EABI version and hard-float calling convention.
  add_test(NAME abi_elf_arm COMMAND sh ${TQSER_ABI_CHECK} elf-arm ${CMAKE_READELF} $<TARGET_FILE:tqSer>)

  # Symbol versions of the imports, against the C library the module is
  # linked with (it tells which imports have older versions).
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libc.so.6
    OUTPUT_VARIABLE TQSER_ABI_LIBC OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${TQSER_ABI_LIBC}" OR NOT EXISTS "${TQSER_ABI_LIBC}")
    message(WARNING "libc.so.6 of the target not found: the symbol version check cannot name older versions")
    set(TQSER_ABI_LIBC "")
  endif()
  add_test(NAME abi_symbol_versions
    COMMAND sh ${TQSER_ABI_CHECK} versions ${CMAKE_READELF} $<TARGET_FILE:tqSer> ${TQSER_ABI_LIBC})
endif()
