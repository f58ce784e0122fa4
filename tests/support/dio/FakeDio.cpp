/*
 * Simulates a device node by defining the C library's file calls in the test binary. Opening the
 * node's path yields a real descriptor on /dev/null whose number is kept in fds; later lseek,
 * read, ioctl and close calls look the number up there and either act on the simulated state or go
 * on to the C library. Calls on the node are recorded with their arguments, failing ones included.
 * Tests set the state and read the record through the fakedio functions, which share one
 * mutex-guarded Driver with the interposed calls.
 */
#include "FakeDio.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <set>

namespace {

const char NODE[] = "/dev/tqdio";

struct Driver {
    std::mutex mutex;
    bool present = true;
    bool readFails = false;
    bool seekFails = false;
    bool ioctlFails = false;
    std::string input;
    long inputOffset = 6;
    long position = 0;
    std::set<int> fds;
    std::vector<fakedio::Call> calls;
};

// Built on first use, so that a file call made during static initialisation, before this file's
// globals would be ready, still finds a working driver.
Driver& D()
{
    static Driver driver;
    return driver;
}

template <typename Fn>
Fn Real(const char* name)
{
    // RTLD_NEXT skips the definitions below and finds the C library's; calling the functions by
    // name would recurse into them.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool IsFake(int fd)
{
    // The mutex is not recursive, and both this function and Record lock it themselves, so callers
    // must not hold it when they call either.
    std::lock_guard<std::mutex> lock(D().mutex);
    return D().fds.count(fd) != 0;
}

void Record(fakedio::Call::Kind kind, long a, long b)
{
    std::lock_guard<std::mutex> lock(D().mutex);
    D().calls.push_back({kind, a, b});
}

int OpenNode(int flags)
{
    Record(fakedio::Call::Open, flags, 0);
    if (!D().present) {
        errno = ENOENT;
        return -1;
    }
    // A real descriptor, so that numbers and close behave as usual.
    int fd = Real<int (*)(const char*, int, ...)>("open")("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd >= 0) {
        std::lock_guard<std::mutex> lock(D().mutex);
        D().fds.insert(fd);
    }
    return fd;
}

int OpenAny(const char* name, const char* path, int flags, va_list ap)
{
    if (path && std::strcmp(path, NODE) == 0)
        return OpenNode(flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
    return Real<int (*)(const char*, int, ...)>(name)(path, flags, mode);
}

off_t SeekNode(off_t offset, int whence)
{
    Record(fakedio::Call::Seek, static_cast<long>(offset), whence);
    std::lock_guard<std::mutex> lock(D().mutex);
    if (D().seekFails) {
        errno = EINVAL;
        return -1;
    }
    // Any other whence, such as SEEK_END, leaves the position unchanged and returns it.
    if (whence == SEEK_SET)
        D().position = static_cast<long>(offset);
    else if (whence == SEEK_CUR)
        D().position += static_cast<long>(offset);
    return static_cast<off_t>(D().position);
}

}  // namespace

namespace fakedio {

void Reset()
{
    // The set of open descriptors is kept: one that a test still holds must go on being recognised
    // until it is closed, and OpenCount goes on counting it.
    std::lock_guard<std::mutex> lock(D().mutex);
    D().present = true;
    D().readFails = false;
    D().seekFails = false;
    D().ioctlFails = false;
    D().input.clear();
    D().inputOffset = 6;
    D().position = 0;
    D().calls.clear();
}

void SetPresent(bool present)
{
    std::lock_guard<std::mutex> lock(D().mutex);
    D().present = present;
}

void SetReadFails(bool fails)
{
    std::lock_guard<std::mutex> lock(D().mutex);
    D().readFails = fails;
}

void SetSeekFails(bool fails)
{
    std::lock_guard<std::mutex> lock(D().mutex);
    D().seekFails = fails;
}

void SetIoctlFails(bool fails)
{
    std::lock_guard<std::mutex> lock(D().mutex);
    D().ioctlFails = fails;
}

void SetInput(const std::string& bytes, long offset)
{
    std::lock_guard<std::mutex> lock(D().mutex);
    D().input = bytes;
    D().inputOffset = offset;
}

std::vector<Call> Calls()
{
    std::lock_guard<std::mutex> lock(D().mutex);
    return D().calls;
}

int OpenCount()
{
    std::lock_guard<std::mutex> lock(D().mutex);
    return static_cast<int>(D().fds.size());
}

}  // namespace fakedio

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = OpenAny("open", path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = OpenAny("open64", path, flags, ap);
    va_end(ap);
    return fd;
}

off_t lseek(int fd, off_t offset, int whence)
{
    if (IsFake(fd))
        return SeekNode(offset, whence);
    return Real<off_t (*)(int, off_t, int)>("lseek")(fd, offset, whence);
}

ssize_t read(int fd, void* buf, size_t count)
{
    if (!IsFake(fd))
        return Real<ssize_t (*)(int, void*, size_t)>("read")(fd, buf, count);
    Record(fakedio::Call::Read, static_cast<long>(count), 0);
    std::lock_guard<std::mutex> lock(D().mutex);
    if (D().readFails) {
        errno = EIO;
        return -1;
    }
    // Index into the input of the current position. With the offset at 6, two input bytes and
    // position 7, it is 1: one byte is served and the position becomes 8. The next read gets index
    // 2, past the input, and returns 0 as at the end of a file, as does a position before the
    // offset.
    long at = D().position - D().inputOffset;
    if (at < 0 || at >= static_cast<long>(D().input.size()))
        return 0;
    size_t n = std::min(count, D().input.size() - static_cast<size_t>(at));
    std::memcpy(buf, D().input.data() + at, n);
    D().position += static_cast<long>(n);
    return static_cast<ssize_t>(n);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    // Wide enough for a pointer; the module passes an int by value.
    long arg = va_arg(ap, long);
    va_end(ap);
    if (!IsFake(fd))
        return Real<int (*)(int, unsigned long, long)>("ioctl")(fd, request, arg);
    // Narrowed to int because a caller that passed an int need not have set the upper half of the
    // long read above.
    Record(fakedio::Call::Ioctl, static_cast<long>(request), static_cast<int>(arg));
    std::lock_guard<std::mutex> lock(D().mutex);
    // Only requests 0 and 1 are accepted.
    if (D().ioctlFails || request > 1) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int close(int fd)
{
    if (IsFake(fd)) {
        Record(fakedio::Call::Close, fd, 0);
        std::lock_guard<std::mutex> lock(D().mutex);
        // Forgotten before the real close: once that returns, the system may give the same number
        // to another open, and a later erase could remove the wrong entry.
        D().fds.erase(fd);
    }
    return Real<int (*)(int)>("close")(fd);
}

}
