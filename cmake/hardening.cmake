# The hardening flags Debian expects of the binaries it ships, for every
# target of the tree, so that the tests run what the packages carry.
option(TQSER_HARDEN "Build with Debian's hardening flags" ON)
if(NOT TQSER_HARDEN OR TQSER_SANITIZE OR TQSER_TSAN)
  return()
endif()

# Fortified calls need an optimised build; the checks come in as __*_chk
# imports, which the armhf ABI check holds against the C library 2.17 (the
# module's and the tool's are all there at GLIBC_2.4).
add_compile_options(
  "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>"
  "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")

# The module parses definition text and network input: stack protector on
# every architecture. On 32-bit ARM its canary is the global
# __stack_chk_guard@GLIBC_2.4 of the dynamic loader, which every dynamically
# linked host has loaded; elsewhere it lives in the thread control block.
add_compile_options(-fstack-protector-strong)

# As Debian builds libraries (dpkg-buildflags): a format string that is not
# a literal and takes no arguments is an error, and the binaries record
# source paths relative to the tree, so that a build elsewhere is the same.
add_compile_options(-Wformat -Werror=format-security "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.")

# Full RELRO: the relocations are resolved at load and then made read-only;
# a missing function also shows at dlopen rather than at its first call.
add_link_options(LINKER:-z,relro LINKER:-z,now)
