#ifndef TQSER_TEST_NETPROBE_H
#define TQSER_TEST_NETPROBE_H

// Looks at a socket from the outside, through its descriptor.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

// In a namespace of their own: other fixtures have helpers of the same names.
namespace nettest {

inline int IntOpt(int fd, int level, int name)
{
    int value = -1;
    socklen_t len = sizeof value;
    if (getsockopt(fd, level, name, &value, &len) != 0)
        return -1;
    return value;
}

inline bool IsBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

inline bool IsCloseOnExec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

inline bool IsOpenFd(int fd)
{
    return fcntl(fd, F_GETFD) >= 0;
}

// The lowest free descriptor: unchanged across a call means the call left
// no descriptor behind.
inline int LowestFreeFd()
{
    const int fd = dup(0);
    if (fd >= 0)
        close(fd);
    return fd;
}

class Stopwatch {
public:
    long long Ms() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
    }

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

}  // namespace nettest

#endif
