# The hardening flags Debian expects of the binaries it ships, for every
# target of the tree, so that the tests run what the packages carry.
option(TQSER_HARDEN "Build with Debian's hardening flags" ON)
if(NOT TQSER_HARDEN OR TQSER_SANITIZE)
  return()
endif()

# Fortified calls need an optimised build; the checks come in as __*_chk
# imports, which the C library 2.17 for ARM defines at GLIBC_2.4.
add_compile_options(
  "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>"
  "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")

# On 32-bit ARM the stack protector reads its canary from the global
# __stack_chk_guard of the dynamic loader: the module and the tool would
# import it from ld-linux-armhf.so.3, which none of the 2.17 libraries that a
# host may rely on (libc, libpthread) defines, and the module would need the
# loader by name. Elsewhere the canary lives in the thread control block.
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  add_compile_options(-fstack-protector-strong)
endif()

# Full RELRO: the relocations are resolved at load and then made read-only;
# a missing function also shows at dlopen rather than at its first call.
add_link_options(LINKER:-z,relro LINKER:-z,now)
