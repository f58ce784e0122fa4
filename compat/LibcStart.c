/* The armhf tool's start-up, for C libraries older than 2.34.
 *
 * The toolchain's start file calls __libc_start_main@GLIBC_2.34, which
 * older C libraries lack. Before 2.34 the start file passed the program's
 * own constructor runner as `init`; since 2.34 the C library finds the
 * constructors itself and the start file passes none. This definition
 * takes the start file's call and hands it to the GLIBC_2.4 version, which
 * every ARM EABI C library has, together with a runner: old libraries call
 * it as they always did, and new ones call it instead of their own (a
 * legacy program's `init` replaces the search). Destructors need nothing:
 * the loader runs the program's finalizers in both.
 */
#include <stddef.h>

typedef int (*MainFn)(int, char**, char**);
typedef void (*InitFn)(int, char**, char**);

int OldLibcStartMain(MainFn main, int argc, char** argv, InitFn init, void (*fini)(void),
                     void (*rtldFini)(void), void* stackEnd);
__asm__(".symver OldLibcStartMain,__libc_start_main@GLIBC_2.4");

/* Provided by the linker and the start files of every executable. */
extern InitFn __init_array_start[] __attribute__((visibility("hidden")));
extern InitFn __init_array_end[] __attribute__((visibility("hidden")));
extern void _init(void);

/* The preinit array is the loader's job for a dynamic program. */
static void RunConstructors(int argc, char** argv, char** envp)
{
    _init();
    const size_t count = (size_t)(__init_array_end - __init_array_start);
    for (size_t i = 0; i < count; ++i)
        __init_array_start[i](argc, argv, envp);
}

/* Hidden: exported, it would also answer the versioned lookup above. */
__attribute__((visibility("hidden"))) int __libc_start_main(MainFn main, int argc, char** argv, InitFn init, void (*fini)(void),
                      void (*rtldFini)(void), void* stackEnd)
{
    (void)init;
    (void)fini;
    return OldLibcStartMain(main, argc, argv, RunConstructors, NULL, rtldFini, stackEnd);
}
