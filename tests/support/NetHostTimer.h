#ifndef TQSER_TEST_NETHOSTTIMER_H
#define TQSER_TEST_NETHOSTTIMER_H

#include <signal.h>

// A host's periodic timer: SIGALRM with a handler installed without
// SA_RESTART, so each signal interrupts the blocking call in progress. It
// stops by itself after `limit` signals, which bounds any call that starts
// over at each one.
class NetHostTimer {
public:
    NetHostTimer(int periodMs, int limit);
    ~NetHostTimer();
    NetHostTimer(const NetHostTimer&) = delete;
    NetHostTimer& operator=(const NetHostTimer&) = delete;

    static int Count();

private:
    struct sigaction m_old {};
};

#endif
