#ifndef TQSER_SYSUTIL_H
#define TQSER_SYSUTIL_H

// Small helpers that several classes share. Not exported.

#include <cerrno>
#include <csignal>
#include <cstddef>

namespace tq {

// What an interrupted wait does: report the failure (EINTR), or go on with
// the time that remains.
enum class OnSignal { Fail, Resume };

// Waits for `events` on one descriptor, without the descriptor-set bound of
// select. A negative time-out waits without limit. Returns the returned
// events (> 0), 0 when the time ran out, -1 on failure with errno set.
int WaitFd(int fd, short events, long long timeoutUs, OnSignal rule);

inline long long MsToUs(long long ms) { return ms * 1000; }

// Reads a number the way atoi does: optional white space and sign, then
// decimal digits; 0 when there are none. Looks at no more than `maxLen`
// characters. Out-of-range values clamp to the int range, as strtol does on
// the 32-bit target, so both builds read the same value.
int ReadInt(const char* text, std::size_t maxLen = static_cast<std::size_t>(-1));

// Like "%d" of sscanf: true and the value when the text begins with a number.
bool ScanInt(const char* text, std::size_t maxLen, int* value);

// Sets an int socket option; returns the result of setsockopt.
int SetIntOpt(int fd, int level, int name, int value);

// Identifiers are sums taken modulo 2^32.
inline int AddWrap(int a, int b)
{
    return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b));
}

inline int ShiftOctet(int octet)
{
    return static_cast<int>(static_cast<unsigned>(octet) << 24);
}

// A non-blocking call found nothing to do.
inline bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Microseconds on the monotonic clock, for deadlines that span several
// waits.
long long NowUs();

// Writes the module's diagnostic lines to standard output. While it lives,
// SIGPIPE is blocked in the calling thread, so that a line written after
// the reader of the host's output has gone cannot end the host; a SIGPIPE
// that the lines raised is taken before the signal is unblocked, and every
// other pending signal is left alone. A host that blocks SIGPIPE itself
// keeps its mask. errno is kept. No allocation; two system calls when
// nothing goes wrong.
class QuietPipe {
public:
    QuietPipe();
    ~QuietPipe();
    QuietPipe(const QuietPipe&) = delete;
    QuietPipe& operator=(const QuietPipe&) = delete;

    // As puts: the text and a line feed.
    void Put(const char* line);
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    sigset_t m_saved;
    bool m_wasBlocked;
    bool m_wasPending;
};

}  // namespace tq

#endif
