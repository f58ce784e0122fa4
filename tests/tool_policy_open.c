// Preloaded into the tool: the node named by TQSER_POLICY_NODE cannot be
// opened, as under a device policy (a service unit's DeviceAllow=, a
// container's), which answers EPERM whatever the node's mode.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

// Four wrappers stand in front of the C library's open calls and share one body: each asks Kept
// about its path, then either fails with EPERM or passes the call on to the next definition of the
// same name.
static int Kept(const char* path)
{
    // Read again at each call; with the variable unset, no path matches and every call is passed
    // on.
    const char* node = getenv("TQSER_POLICY_NODE");
    // The text is compared, not the node: a link to it under another name does not match.
    return node != NULL && path != NULL && strcmp(path, node) == 0;
}

// The body relies on parameters called path and flags; the variable arguments are what goes before
// flags, so openat ends in real(dir, path, flags, mode). RTLD_NEXT looks past this library, as a
// plain lookup could find the wrapper itself and recurse. Each expansion keeps its own static
// pointer, looked up once.
#define OPEN_LIKE(name, ...)                                                            \
    {                                                                                   \
        static int (*real)();                                                           \
        va_list ap;                                                                     \
        va_start(ap, flags);                                                            \
        const int mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, int) : 0;         \
        va_end(ap);                                                                     \
        if (Kept(path)) {                                                               \
            errno = EPERM;                                                              \
            return -1;                                                                  \
        }                                                                               \
        if (!real)                                                                      \
            real = (int (*)())dlsym(RTLD_NEXT, name);                                   \
        return real(__VA_ARGS__, flags, mode);                                          \
    }

// The 64 names are symbols of their own, which programs built for large files call, so each needs
// its wrapper.
int open(const char* path, int flags, ...) OPEN_LIKE("open", path)
int open64(const char* path, int flags, ...) OPEN_LIKE("open64", path)
int openat(int dir, const char* path, int flags, ...) OPEN_LIKE("openat", dir, path)
int openat64(int dir, const char* path, int flags, ...) OPEN_LIKE("openat64", dir, path)
