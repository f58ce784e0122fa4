/*
 * Notes the time when the object is made and reports whole milliseconds since then, with fractions
 * dropped: 1.9 ms reads as 1.
 */
#ifndef TQSER_TEST_STOPWATCH_H
#define TQSER_TEST_STOPWATCH_H

#include <chrono>

// Milliseconds since construction, on the monotonic clock.
class Stopwatch {
public:
    long long Ms() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
    }

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

#endif
