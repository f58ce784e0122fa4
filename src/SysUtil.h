#ifndef TQSER_SYSUTIL_H
#define TQSER_SYSUTIL_H

// Small helpers that several classes share. Not exported.

#include <poll.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <string>

#include "Deadline.h"
#include "Identifiers.h"
#include "Numbers.h"

namespace tq {

// What an interrupted wait does: report the failure (EINTR), or go on with
// the time that remains.
enum class OnSignal { Fail, Resume };

namespace wait {

// Whole milliseconds, rounded up: a wait never ends before its time.
inline long long CeilMs(long long us)
{
    return us > 0 ? (us - 1) / 1000 + 1 : 0;
}

// What poll waits in one call: at most INT_MAX ms, a longer wait goes on in
// further calls; -1 without limit.
inline int PollChunk(long long leftMs)
{
    if (leftMs < 0)
        return -1;
    return leftMs > INT_MAX ? INT_MAX : static_cast<int>(leftMs);
}

// Below a millisecond, which poll cannot express: ppoll.
int WaitUs(pollfd* pfd, long long timeoutUs, OnSignal rule);

// After a first poll that was interrupted (rc < 0) or waited a whole chunk
// of a longer wait (rc == 0), with `leftMs` as it was before that poll.
int WaitRest(pollfd* pfd, int rc, long long leftMs, OnSignal rule);

}  // namespace wait

// Waits for `events` on one descriptor, without the descriptor-set bound of
// select. A negative time-out waits without limit; any other waits at least
// that long, however long. Returns the returned events (> 0), 0 when the
// time ran out, -1 on failure with errno set. Inline: in the common case,
// a descriptor that is ready or a wait that runs out, it is one poll.
inline int WaitFd(int fd, short events, long long timeoutUs, OnSignal rule)
{
    pollfd pfd{fd, events, 0};
    if (timeoutUs > 0 && timeoutUs < 1000)
        return wait::WaitUs(&pfd, timeoutUs, rule);
    const long long leftMs = timeoutUs < 0 ? -1 : wait::CeilMs(timeoutUs);
    const int rc = poll(&pfd, 1, wait::PollChunk(leftMs));
    if (rc > 0)
        return pfd.revents;
    if (rc == 0 && leftMs <= INT_MAX)
        return 0;
    return wait::WaitRest(&pfd, rc, leftMs, rule);
}

// A short text built piece by piece, as snprintf would print it, for the
// notes: the printf machinery costs ten times as much.
class CNoteText {
public:
    CNoteText& Add(const char* text);
    CNoteText& Add(char c);
    CNoteText& AddInt(int value);
    // Stores the text in `note` unless it holds it already.
    void StoreIn(std::string* note) const;

private:
    enum { CAPACITY = 95 };
    char m_text[CAPACITY];
    std::size_t m_len = 0;
};

// A descriptor the module keeps is never 0, 1 or 2: a daemon that closed
// its standard streams would otherwise get the next device or socket there,
// and the diagnostic lines (or a host's own writes) would go down the line.
// A low descriptor is moved above them, close-on-exec; returns the one to
// keep, or -1 with errno set and `fd` closed. A negative `fd` comes back.
int AboveStdio(int fd);

// A host loaded with 0, 1 or 2 closed would hand the next file it opens (its
// log, an accepted connection) the number of standard output, and the
// diagnostic lines would go there. Each of them that is closed now holds
// /dev/null, opened once, at load; an open one stays the host's. errno is
// kept.
void HoldStdio();

// The manager's registry and the identifier fields of every device
// (m_nKind, m_nPort, m_nHostId), which the manager's scan reads, are under
// one lock: a host may Open or SetDef one device while another thread looks
// devices up. A mutex of the C library itself (GLIBC_2.4 on ARM), statically
// initialised, so a host without -pthread needs nothing more. Not recursive:
// nothing that holds it calls into a device's parameters.
extern pthread_mutex_t g_identityLock __attribute__((visibility("hidden")));

class CIdentityLock {
public:
    CIdentityLock() { pthread_mutex_lock(&g_identityLock); }
    ~CIdentityLock() { pthread_mutex_unlock(&g_identityLock); }
    CIdentityLock(const CIdentityLock&) = delete;
    CIdentityLock& operator=(const CIdentityLock&) = delete;
};

// Closes a device's descriptor, -1 while closed, and marks it closed.
inline void CloseFd(int* fd)
{
    if (*fd != -1) {
        close(*fd);
        *fd = -1;
    }
}

// Sets an int socket option; returns the result of setsockopt.
int SetIntOpt(int fd, int level, int name, int value);

// A non-blocking call found nothing to do.
inline bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Writes the module's diagnostic lines to standard output. While it lives,
// SIGPIPE is blocked in the calling thread, so that a line written after
// the reader of the host's output has gone cannot end the host; a SIGPIPE
// that the lines raised is taken before the signal is unblocked, and every
// other pending signal is left alone. A host that blocks SIGPIPE itself
// keeps its mask. errno is kept. No allocation; two system calls when
// nothing goes wrong, and the lines' write.
//
// A standard output that is not line-buffered (a pipe, a file) would keep
// the lines and write them at the host's exit, outside the guard: what they
// left in the buffer is flushed before the guard ends. A line-buffered or
// unbuffered output holds nothing by then, and costs no write.
class QuietPipe {
public:
    // rt_sigprocmask cannot fail with these arguments, so errno stays as
    // it was.
    QuietPipe()
    {
        unsigned long old[PIPE_SET_WORDS] = {};
        Mask(SIG_BLOCK, old);
        m_wasBlocked = (old[0] & PIPE_SET[0]) != 0;
        // A SIGPIPE that the host holds blocked may be pending already; it
        // is the host's, not ours to take.
        if (m_wasBlocked)
            m_wasPending = PipePending();
    }

    ~QuietPipe()
    {
        if (__fpending(stdout) != 0) {
            const int saved = *m_errno;
            if (std::fflush(stdout) != 0)
                Failed(saved);
        }
        if (m_raised && !m_wasPending)
            TakePipe();
        if (!m_wasBlocked)
            Mask(SIG_UNBLOCK, nullptr);
    }

    QuietPipe(const QuietPipe&) = delete;
    QuietPipe& operator=(const QuietPipe&) = delete;

    // As puts: the text and a line feed.
    void Put(const char* line)
    {
        const int saved = *m_errno;
        if (std::puts(line) < 0)
            Failed(saved);
    }
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    // The kernel's signal set as rt_sigprocmask takes it: 64 signals, bit
    // n - 1 for signal n.
    static constexpr unsigned PIPE_SET_WORDS = 64 / (8 * sizeof(unsigned long));
    static constexpr unsigned long PIPE_SET[PIPE_SET_WORDS] = {1UL << (SIGPIPE - 1)};

    // rt_sigprocmask itself, for the calling thread. The C library's
    // wrapper first copies a 1024-bit set to keep its own signals out, which
    // would cost a printing Read more than the rest of the guard; only
    // SIGPIPE is ever named here.
    static void Mask(int how, unsigned long* old)
    {
        syscall(SYS_rt_sigprocmask, how, PIPE_SET, old, sizeof PIPE_SET);
    }

    static bool PipePending();
    void Failed(int saved);
    void TakePipe();

    // Read once: each line and the flush keep errno as it was before them.
    int* const m_errno = &errno;
    bool m_wasBlocked = false;
    bool m_wasPending = false;
    bool m_raised = false;
};

}  // namespace tq

#endif
