#ifndef TQSER_BENCH_HOOKS_H
#define TQSER_BENCH_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Counts the calling thread's heap allocations while on. */
void bench_count_allocs(int on);
unsigned long bench_allocs(void);

/* Lets modem-line requests that a pseudo-terminal refuses succeed. */
void bench_tolerate_modem_ioctls(int on);

#ifdef __cplusplus
}
#endif

#endif
