#ifndef TQSER_GLIBCCOMPAT_H
#define TQSER_GLIBCCOMPAT_H

// Force-included into every source of the armhf module (cmake/symver.cmake).
//
// The linker binds each C library import to the default, i.e. newest,
// version of the toolchain's C library. For the functions below that is a
// version from a release newer than most ARM board images run, and the
// loader refuses the module there. Each line binds one import to the oldest
// version the armhf C library offers for it (GLIBC_2.4, the first ARM EABI
// release), which every C library since then also defines:
// - pthread_spin_*: GLIBC_2.34 moved them from libpthread into libc. The
//   loader matches a versioned reference by symbol name and version name in
//   every loaded object, not by the library that the version record names,
//   so on an older system the host's libpthread (pthread_spin_*@@GLIBC_2.4)
//   satisfies it, and on a newer one libc's compatibility symbol does.
//   libpthread never becomes a needed library of the module.
// - fcntl: GLIBC_2.28 gave it a new version on 32-bit systems for how it
//   passes file-lock commands; the module only reads and sets status flags,
//   which both versions pass to the kernel alike.
// - clock_gettime: GLIBC_2.17 moved it from librt into libc; libc keeps
//   the GLIBC_2.4 version as the same function.
// Every other import has one version only, already its oldest. The
// abi_symbol_versions test names any import that needs a line here.
#if defined(__arm__) && defined(__linux__)
__asm__(".symver pthread_spin_init,pthread_spin_init@GLIBC_2.4");
__asm__(".symver pthread_spin_destroy,pthread_spin_destroy@GLIBC_2.4");
__asm__(".symver pthread_spin_lock,pthread_spin_lock@GLIBC_2.4");
__asm__(".symver pthread_spin_unlock,pthread_spin_unlock@GLIBC_2.4");
__asm__(".symver fcntl,fcntl@GLIBC_2.4");
__asm__(".symver clock_gettime,clock_gettime@GLIBC_2.4");
#endif

#endif
