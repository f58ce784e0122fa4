#include "SysUtil.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace tq {

namespace {

bool IsSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The kernel's ppoll writes the time that remains back into the time-out
// (the C library's wrapper hides that), so a wait needs no clock reading
// unless a signal interrupts it.
int RawPpoll(pollfd* fds, struct timespec* ts)
{
#if defined(__NR_ppoll_time64) && defined(__USE_TIME_BITS64) && __TIMESIZE == 32
    return static_cast<int>(syscall(__NR_ppoll_time64, fds, 1, ts, nullptr, 0));
#else
    return static_cast<int>(syscall(SYS_ppoll, fds, 1, ts, nullptr, 0));
#endif
}

long long NsOf(const struct timespec& t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct timespec TimespecOf(long long ns)
{
    struct timespec t{};
    t.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    t.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return t;
}

// After a signal: fixes the deadline from the time the kernel says remains
// (an emulator may leave it unchanged; then the wait is at most twice as
// long), and sets the time-out to what is left of it. False when none is.
bool NextWait(struct timespec* ts, struct timespec* deadline, bool* haveDeadline)
{
    struct timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!*haveDeadline) {
        *deadline = TimespecOf(NsOf(now) + NsOf(*ts));
        *haveDeadline = true;
    }
    long long left = NsOf(*deadline) - NsOf(now);
    if (left <= 0)
        return false;
    *ts = TimespecOf(left);
    return true;
}

}  // namespace

int WaitFd(int fd, short events, long long timeoutUs, OnSignal rule)
{
    pollfd pfd{};
    pfd.fd = fd;
    pfd.events = events;
    struct timespec ts{};
    struct timespec* pts = nullptr;
    if (timeoutUs >= 0) {
        ts.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
        ts.tv_nsec = static_cast<long>(timeoutUs % 1000000) * 1000;
        pts = &ts;
    }
    // Set at the first signal: the end of the wait on the monotonic clock.
    struct timespec deadline{};
    bool haveDeadline = false;
    for (;;) {
        int rc = RawPpoll(&pfd, pts);
        if (rc > 0)
            return pfd.revents;
        if (rc == 0)
            return 0;
        if (errno != EINTR || rule == OnSignal::Fail)
            return -1;
        if (pts && !NextWait(&ts, &deadline, &haveDeadline))
            return 0;
    }
}

bool ScanInt(const char* text, std::size_t maxLen, int* value)
{
    std::size_t i = 0;
    while (i < maxLen && text[i] && IsSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < maxLen && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= maxLen || !IsDigit(text[i]))
        return false;
    long long v = 0;
    for (; i < maxLen && IsDigit(text[i]); ++i) {
        if (v <= static_cast<long long>(INT_MAX) + 1)
            v = v * 10 + (text[i] - '0');
    }
    if (negative)
        v = -v;
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    *value = static_cast<int>(v);
    return true;
}

int ReadInt(const char* text, std::size_t maxLen)
{
    int value = 0;
    return ScanInt(text, maxLen, &value) ? value : 0;
}

int SetIntOpt(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value);
}

long long NowUs()
{
    struct timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
}

namespace {

sigset_t PipeSignal()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool PipePending()
{
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

// sigprocmask sets the calling thread's mask on Linux; pthread_sigmask
// lived in libpthread, which the module does not need, until C library 2.32.
QuietPipe::QuietPipe()
{
    const int saved = errno;
    const sigset_t pipe = PipeSignal();
    sigemptyset(&m_saved);
    sigprocmask(SIG_BLOCK, &pipe, &m_saved);
    m_wasBlocked = sigismember(&m_saved, SIGPIPE) == 1;
    // A SIGPIPE that the host holds blocked may be pending already; it is
    // the host's, not ours to take.
    m_wasPending = m_wasBlocked && PipePending();
    errno = saved;
}

QuietPipe::~QuietPipe()
{
    const int saved = errno;
    // A write that raises SIGPIPE fails with EPIPE, which marks the stream;
    // without that mark no signal of ours can be pending.
    if (!m_wasPending && std::ferror(stdout)) {
        const sigset_t pipe = PipeSignal();
        struct timespec none{};
        sigtimedwait(&pipe, nullptr, &none);
    }
    if (!m_wasBlocked) {
        const sigset_t pipe = PipeSignal();
        sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
    }
    errno = saved;
}

void QuietPipe::Put(const char* line)
{
    const int saved = errno;
    std::puts(line);
    errno = saved;
}

void QuietPipe::Print(const char* format, ...)
{
    const int saved = errno;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    errno = saved;
}

}  // namespace tq
