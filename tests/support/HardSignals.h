#ifndef TQSER_TEST_HARDSIGNALS_H
#define TQSER_TEST_HARDSIGNALS_H

#include <signal.h>
#include <time.h>

// While it lives, SIGALRM arrives every `intervalUs` at the thread that made
// it, with a handler installed without SA_RESTART: every blocking call of
// that thread gets interrupted. Other threads are never hit.
class HardSignalStorm {
public:
    explicit HardSignalStorm(long intervalUs = 2000);
    ~HardSignalStorm();
    HardSignalStorm(const HardSignalStorm&) = delete;
    HardSignalStorm& operator=(const HardSignalStorm&) = delete;

    bool Ok() const { return m_ok; }
    // Signals handled since the storm began.
    static long Count();

private:
    struct sigaction m_old {};
    timer_t m_timer{};
    bool m_ok = false;
};

#endif
