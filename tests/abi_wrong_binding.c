/* A library with the import that older C libraries lack in libc: the ABI
 * check must name it. */
#include <time.h>

__asm__(".symver clock_gettime,clock_gettime@GLIBC_2.4");

long abi_wrong_binding_now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long)t.tv_sec;
}
