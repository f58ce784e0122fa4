#include "SysUtil.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace tq {

namespace {

// The kernel's ppoll writes the time that remains back into the time-out
// (the C library's wrapper hides that), so an interrupted wait goes on
// without a clock read.
int RawPpoll(pollfd* fds, struct timespec* ts)
{
#if defined(__NR_ppoll_time64) && defined(__USE_TIME_BITS64) && __TIMESIZE == 32
    return static_cast<int>(syscall(__NR_ppoll_time64, fds, 1, ts, nullptr, 0));
#else
    return static_cast<int>(syscall(SYS_ppoll, fds, 1, ts, nullptr, 0));
#endif
}

// After a signal. Knowing when the wait began would cost a clock read on
// every wait, so the first signal fixes the deadline a whole wait ahead: an
// interrupted wait lasts at most the time before that signal longer, never
// shorter. Later signals take what is left of it. False when nothing is left.
bool LeftAfterSignal(long long* leftMs, std::optional<CDeadline>* deadline)
{
    if (!*deadline) {
        deadline->emplace(CDeadline::InMs(*leftMs));
        return *leftMs > 0;
    }
    *leftMs = (*deadline)->RemainingMs();
    return *leftMs > 0;
}

}  // namespace

namespace wait {

int WaitUs(pollfd* pfd, long long timeoutUs, OnSignal rule)
{
    struct timespec ts{};
    ts.tv_nsec = static_cast<long>(timeoutUs) * 1000;
    for (;;) {
        const int rc = RawPpoll(pfd, &ts);
        if (rc > 0)
            return pfd->revents;
        if (rc == 0)
            return 0;
        if (errno != EINTR || rule == OnSignal::Fail)
            return -1;
    }
}

int WaitRest(pollfd* pfd, int rc, long long leftMs, OnSignal rule)
{
    std::optional<CDeadline> deadline;
    for (;;) {
        const int chunk = PollChunk(leftMs);
        if (rc == 0) {
            // A whole chunk has passed at least.
            if (leftMs <= chunk)
                return 0;
            leftMs -= chunk;
        } else {
            if (errno != EINTR || rule == OnSignal::Fail)
                return -1;
            if (leftMs >= 0 && !LeftAfterSignal(&leftMs, &deadline))
                return 0;
        }
        rc = poll(pfd, 1, PollChunk(leftMs));
        if (rc > 0)
            return pfd->revents;
    }
}

}  // namespace wait

CNoteText& CNoteText::Add(const char* text)
{
    while (*text && m_len < CAPACITY)
        m_text[m_len++] = *text++;
    return *this;
}

CNoteText& CNoteText::Add(char c)
{
    if (m_len < CAPACITY)
        m_text[m_len++] = c;
    return *this;
}

CNoteText& CNoteText::AddInt(int value)
{
    // Unsigned, so that INT_MIN has a magnitude.
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        Add('-');
    while (n > 0)
        Add(digits[--n]);
    return *this;
}

void CNoteText::StoreIn(std::string* note) const
{
    if (note->size() != m_len || note->compare(0, m_len, m_text, m_len) != 0)
        note->assign(m_text, m_len);
}

int SetIntOpt(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value);
}

namespace {

sigset_t PipeSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

}  // namespace

bool QuietPipe::PipePending()
{
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

void QuietPipe::TakePipe()
{
    const int saved = errno;
    const sigset_t pipe = PipeSet();
    struct timespec none{};
    sigtimedwait(&pipe, nullptr, &none);
    errno = saved;
}

// A write that raises SIGPIPE fails with EPIPE; without such a failure no
// signal of ours can be pending. A failure sets errno, which is put back.
// A failed flush leaves nothing in the buffer for the exit to write again.
void QuietPipe::Failed(int saved)
{
    if (*m_errno == EPIPE)
        m_raised = true;
    *m_errno = saved;
}

void QuietPipe::Print(const char* format, ...)
{
    const int saved = *m_errno;
    va_list args;
    va_start(args, format);
    const int result = std::vprintf(format, args);
    va_end(args);
    if (result < 0)
        Failed(saved);
}

pthread_mutex_t g_identityLock = PTHREAD_MUTEX_INITIALIZER;

int AboveStdio(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved = errno;
    close(fd);
    errno = saved;
    return high;
}

void HoldStdio()
{
    const int saved = errno;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // Not close-on-exec: a child the host starts takes these as its own
        // standard streams. The lowest free number is `fd` unless another
        // thread took it meanwhile, and then it is that thread's.
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd)
            close(null);
    }
    errno = saved;
}

}  // namespace tq
