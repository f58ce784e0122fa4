#ifndef TQSER_SYSUTIL_H
#define TQSER_SYSUTIL_H

// Small helpers that several classes share. Not exported.

#include <climits>
#include <cstddef>

namespace tq {

// What an interrupted wait does: report the failure (EINTR), or go on with
// the time that remains.
enum class OnSignal { Fail, Resume };

// Waits for `events` on one descriptor, without the descriptor-set bound of
// select. A negative time-out waits without limit; any other waits at least
// that long, however long. Returns the returned events (> 0), 0 when the
// time ran out, -1 on failure with errno set.
int WaitFd(int fd, short events, long long timeoutUs, OnSignal rule);

// Saturates: a wait too long to express in microseconds stays that long.
inline long long MsToUs(long long ms)
{
    const long long limit = LLONG_MAX / 1000;
    return ms > limit ? LLONG_MAX : ms < -limit ? LLONG_MIN : ms * 1000;
}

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

}  // namespace tq

#endif
