/* Interposed C library calls. The benchmark exports them, so the module and
 * libserialport, loaded after it, bind to these before the C library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/ioctl.h>

#include "hooks.h"

/* glibc's allocator under its own names: forwarding to them needs no dlsym,
 * which would itself allocate. */
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* ptr, size_t size);
extern void* __libc_memalign(size_t align, size_t size);
extern void __libc_free(void* ptr);

/* Per thread: the peer threads' allocations never count. */
static __thread int t_counting;
static __thread unsigned long t_allocs;
static volatile int g_tolerate_modem;

void bench_count_allocs(int on)
{
    t_counting = on;
}

unsigned long bench_allocs(void)
{
    return t_allocs;
}

void bench_tolerate_modem_ioctls(int on)
{
    g_tolerate_modem = on;
}

void* malloc(size_t size)
{
    if (t_counting)
        ++t_allocs;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    if (t_counting)
        ++t_allocs;
    return __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size)
{
    if (t_counting)
        ++t_allocs;
    return __libc_realloc(ptr, size);
}

void* memalign(size_t align, size_t size)
{
    if (t_counting)
        ++t_allocs;
    return __libc_memalign(align, size);
}

void* aligned_alloc(size_t align, size_t size)
{
    return memalign(align, size);
}

int posix_memalign(void** out, size_t align, size_t size)
{
    void* p = memalign(align, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

void free(void* ptr)
{
    __libc_free(ptr);
}

/* A pseudo-terminal has no modem lines: the kernel answers the modem-line
 * requests with ENOTTY. libserialport asks for them while it opens and
 * configures a port; while allowed, those answers become "all lines low". */
int ioctl(int fd, unsigned long request, ...)
{
    static int (*real)(int, unsigned long, ...);
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (!real)
        real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    int rc = real(fd, request, arg);
    if (rc < 0 && g_tolerate_modem && (errno == ENOTTY || errno == EINVAL)
        && (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC)) {
        if (request == TIOCMGET && arg)
            *(int*)arg = 0;
        return 0;
    }
    return rc;
}
