// The one wait helper on a pipe: time-outs of any size wait for the data,
// never less; signals neither end a resumed wait early nor push its deadline
// on; sub-millisecond and zero waits end at once. Also the saturating
// conversion and the note formatter beside printf.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>

#include "HardSignals.h"
#include "Stopwatch.h"
#include "SysUtil.h"

namespace {


class Pipe {
public:
    Pipe()
    {
        EXPECT_EQ(pipe2(m_fd, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(m_stop, O_CLOEXEC), 0);
    }
    ~Pipe()
    {
        if (m_late.joinable()) {
            EXPECT_EQ(write(m_stop[1], "s", 1), 1);
            m_late.join();
        }
        for (int fd : {m_fd[0], m_fd[1], m_stop[0], m_stop[1]})
            close(fd);
    }
    int ReadEnd() const { return m_fd[0]; }
    void Put() { EXPECT_EQ(write(m_fd[1], "x", 1), 1); }
    // A byte after `ms` unless the test ends first, from another thread; it
    // also bounds a wait that would otherwise not end.
    void PutLater(int ms)
    {
        const int fd = m_fd[1];
        const int stop = m_stop[0];
        m_late = std::thread([fd, stop, ms] {
            pollfd p{stop, POLLIN, 0};
            if (poll(&p, 1, ms) == 0)
                EXPECT_EQ(write(fd, "x", 1), 1);
        });
    }

private:
    int m_fd[2] = {-1, -1};
    int m_stop[2] = {-1, -1};
    std::thread m_late;
};

TEST(WaitFd, ShortWaitsEndAtOnceAndSeeWhatIsReady)
{
    for (long long us : {0LL, 1LL, 50LL, 999LL}) {
        Pipe p;
        Stopwatch clock;
        EXPECT_EQ(tq::WaitFd(p.ReadEnd(), POLLIN, us, tq::OnSignal::Resume), 0) << us;
        EXPECT_LT(clock.Ms(), 500) << us;
        p.Put();
        EXPECT_EQ(tq::WaitFd(p.ReadEnd(), POLLIN, us, tq::OnSignal::Resume), POLLIN) << us;
    }
}

// Poll counts whole milliseconds: a wait of 1.5 ms is rounded up, never
// down to 1 ms.
TEST(WaitFd, FractionOfAMillisecondRoundsUp)
{
    Pipe p;
    for (int i = 0; i < 50; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(tq::WaitFd(p.ReadEnd(), POLLIN, 1500, tq::OnSignal::Resume), 0);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        ASSERT_GE(us.count(), 1500) << "wait " << i;
    }
}

// Waits beyond what poll takes in one call (INT_MAX ms), up to no limit at
// all, interrupted by signals on the way: each waits for the byte.
class WaitLong : public ::testing::TestWithParam<long long> {};

TEST_P(WaitLong, WaitsForTheDataThroughSignals)
{
    Pipe p;
    p.PutLater(300);
    HardSignalStorm storm(20000);
    ASSERT_TRUE(storm.Ok());
    Stopwatch clock;
    EXPECT_EQ(tq::WaitFd(p.ReadEnd(), POLLIN, GetParam(), tq::OnSignal::Resume), POLLIN);
    EXPECT_GE(clock.Ms(), 250);
    EXPECT_GT(HardSignalStorm::Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(TimeOuts, WaitLong,
                         ::testing::Values(INT_MAX * 1000LL, INT_MAX * 1000LL + 1, 3000000000000LL,
                                           LLONG_MAX, tq::MsToUs(LLONG_MAX), -1LL));

TEST(WaitFd, SignalsKeepTheDeadline)
{
    Pipe p;
    // Only if the deadline moved on with every signal would the byte end it.
    p.PutLater(4000);
    HardSignalStorm storm(5000);
    ASSERT_TRUE(storm.Ok());
    Stopwatch clock;
    EXPECT_EQ(tq::WaitFd(p.ReadEnd(), POLLIN, 300000, tq::OnSignal::Resume), 0);
    const long long ms = clock.Ms();
    EXPECT_GE(ms, 295);
    // At most the time before the first signal longer than asked.
    EXPECT_LT(ms, 3000);
    EXPECT_GT(HardSignalStorm::Count(), 5);
}

TEST(WaitFd, FailRuleEndsAtTheFirstSignal)
{
    Pipe p;
    p.PutLater(4000);
    HardSignalStorm storm(20000);
    ASSERT_TRUE(storm.Ok());
    Stopwatch clock;
    errno = 0;
    EXPECT_EQ(tq::WaitFd(p.ReadEnd(), POLLIN, 10000000, tq::OnSignal::Fail), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_LT(clock.Ms(), 3000);
}

TEST(MsToUs, SaturatesInsteadOfOverflowing)
{
    const long long limit = LLONG_MAX / 1000;
    EXPECT_EQ(tq::MsToUs(0), 0);
    EXPECT_EQ(tq::MsToUs(-1), -1000);
    EXPECT_EQ(tq::MsToUs(limit), limit * 1000);
    EXPECT_EQ(tq::MsToUs(limit + 1), LLONG_MAX);
    EXPECT_EQ(tq::MsToUs(LLONG_MAX), LLONG_MAX);
    EXPECT_EQ(tq::MsToUs(-limit - 1), LLONG_MIN);
    EXPECT_EQ(tq::MsToUs(LLONG_MIN), LLONG_MIN);
}

TEST(NoteText, PrintsAsSnprintfDoes)
{
    for (int v : {0, 7, -7, 115200, INT_MAX, INT_MIN, INT_MIN + 1}) {
        char expected[96];
        std::snprintf(expected, sizeof expected, "NET %d %s:%c%d", v, "u10.0.0.1", ',', v);
        tq::CNoteText text;
        text.Add("NET ").AddInt(v).Add(' ').Add("u10.0.0.1").Add(':').Add(',').AddInt(v);
        std::string note = "old";
        text.StoreIn(&note);
        EXPECT_EQ(note, expected);
    }
    // Cut where a buffer of 96 bytes cuts.
    const std::string longText(200, 'a');
    char expected[96];
    std::snprintf(expected, sizeof expected, "%s%d", longText.c_str(), 5);
    tq::CNoteText text;
    text.Add(longText.c_str()).AddInt(5);
    std::string note;
    text.StoreIn(&note);
    EXPECT_EQ(note, expected);
}

}  // namespace
