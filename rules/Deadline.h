#ifndef TQSER_DEADLINE_H
#define TQSER_DEADLINE_H

// A point on the monotonic clock that loops and waits spanning several
// calls run against: started once, then asked whether it has passed and
// how much is left. Header-only and the C library alone, so that the
// benchmark shares it without linking the module. Not exported.

#include <time.h>

#include <climits>

namespace tq {

// Microseconds on the monotonic clock, 64 bits whatever the width of time_t.
inline long long NowUs()
{
    struct timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
}

// Saturates: a wait too long to express in microseconds stays that long.
inline long long MsToUs(long long ms)
{
    const long long limit = LLONG_MAX / 1000;
    return ms > limit ? LLONG_MAX : ms < -limit ? LLONG_MIN : ms * 1000;
}

class CDeadline {
public:
    // `us` from now; a time too long to add stays at the end of the clock.
    static CDeadline InUs(long long us) { return CDeadline(Sum(NowUs(), us)); }
    static CDeadline InMs(long long ms) { return InUs(MsToUs(ms)); }

    bool Expired() const { return NowUs() >= m_endUs; }
    // What is left, 0 once it has passed.
    long long RemainingUs() const
    {
        const long long now = NowUs();
        return now >= m_endUs ? 0 : m_endUs - now;
    }
    // Whole milliseconds, rounded up: a wait for them never ends early.
    long long RemainingMs() const
    {
        const long long us = RemainingUs();
        return us > 0 ? (us - 1) / 1000 + 1 : 0;
    }

private:
    explicit CDeadline(long long endUs) : m_endUs(endUs) {}

    static long long Sum(long long a, long long b)
    {
        if (b > 0 && a > LLONG_MAX - b)
            return LLONG_MAX;
        if (b < 0 && a < LLONG_MIN - b)
            return LLONG_MIN;
        return a + b;
    }

    long long m_endUs;
};

}  // namespace tq

#endif
