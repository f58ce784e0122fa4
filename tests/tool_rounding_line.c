// Preloaded into the tool: a line that runs 1234567 baud as 1234000, as a
// UART whose divisor cannot make a rate exactly. A pseudo-terminal holds
// any rate, so without this no line refuses what a client asks.
#define _GNU_SOURCE
#include <asm/termbits.h>
#include <asm/ioctls.h>
#include <dlfcn.h>
#include <stdarg.h>

int ioctl(int fd, unsigned long request, ...)
{
    static int (*real)(int, unsigned long, ...);
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (!real)
        real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    if ((request == TCSETS2 || request == TCSETSW2 || request == TCSETSF2) &&
        ((const struct termios2*)arg)->c_ospeed == 1234567) {
        struct termios2 rounded = *(const struct termios2*)arg;
        rounded.c_ospeed = rounded.c_ispeed = 1234000;
        return real(fd, request, &rounded);
    }
    return real(fd, request, arg);
}
