#ifndef TQSER_GLIBCCOMPAT_H
#define TQSER_GLIBCCOMPAT_H

// Force-included into every source of the armhf module and tool
// (cmake/symver.cmake).
//
// The linker binds each C library import to the default, i.e. newest,
// version of the toolchain's C library. For the functions below that is a
// version that the oldest supported C library (2.17) does not define, and
// its loader refuses the binary. Each line binds one import to the version
// that 2.17 defines; today's C library still carries it as a compatibility
// symbol, so the binary links and runs on both. The loader matches a
// versioned reference by symbol name and version name in every loaded
// object, not by the library that the version record names.
// - clock_gettime: libc defines it at GLIBC_2.17 (the release that moved it
//   there from librt). GLIBC_2.4 is librt's version, which a host need not
//   load.
// - fcntl: GLIBC_2.28 gave it a new version on 32-bit systems for how it
//   passes file-lock commands; only status flags are read and set here, and
//   descriptors duplicated (F_DUPFD_CLOEXEC), which both versions pass to
//   the kernel alike.
// - pthread_*: in libpthread (GLIBC_2.4) until 2.34 moved them into libc.
//   The module takes them from the host, which links -pthread on older
//   systems; the tool names libpthread as needed (cmake/symver.cmake).
// - dl*: in libdl (GLIBC_2.4) until 2.34; the tool names libdl as needed.
// - __libc_start_main: called by the tool's own start-up shim
//   (compat/LibcStart.c), since the toolchain's start file wants GLIBC_2.34.
// Every other import is defined at its version by 2.17; the
// abi_symbol_versions tests name any import that needs a line here.
#if defined(__arm__) && defined(__linux__)
__asm__(".symver clock_gettime,clock_gettime@GLIBC_2.17");
__asm__(".symver fcntl,fcntl@GLIBC_2.4");
__asm__(".symver pthread_spin_init,pthread_spin_init@GLIBC_2.4");
__asm__(".symver pthread_spin_destroy,pthread_spin_destroy@GLIBC_2.4");
__asm__(".symver pthread_spin_lock,pthread_spin_lock@GLIBC_2.4");
__asm__(".symver pthread_spin_unlock,pthread_spin_unlock@GLIBC_2.4");
__asm__(".symver pthread_sigmask,pthread_sigmask@GLIBC_2.4");
__asm__(".symver pthread_create,pthread_create@GLIBC_2.4");
__asm__(".symver pthread_join,pthread_join@GLIBC_2.4");
__asm__(".symver pthread_detach,pthread_detach@GLIBC_2.4");
__asm__(".symver pthread_kill,pthread_kill@GLIBC_2.4");
__asm__(".symver pthread_self,pthread_self@GLIBC_2.4");
__asm__(".symver dlopen,dlopen@GLIBC_2.4");
__asm__(".symver dlsym,dlsym@GLIBC_2.4");
__asm__(".symver dlerror,dlerror@GLIBC_2.4");
__asm__(".symver dlclose,dlclose@GLIBC_2.4");
#endif

#endif
