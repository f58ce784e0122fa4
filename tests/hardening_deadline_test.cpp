// The one deadline type: expiry and what is left, rounded up to whole
// milliseconds, and deadlines at the ends of the clock that neither wrap
// nor pass.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>

#include "Deadline.h"

namespace {

TEST(Deadline, RunsOutAfterItsTime)
{
    const tq::CDeadline deadline = tq::CDeadline::InMs(60);
    EXPECT_FALSE(deadline.Expired());
    EXPECT_GT(deadline.RemainingMs(), 0);
    EXPECT_LE(deadline.RemainingMs(), 60);
    usleep(80000);
    EXPECT_TRUE(deadline.Expired());
    EXPECT_EQ(deadline.RemainingUs(), 0);
    EXPECT_EQ(deadline.RemainingMs(), 0);
}

TEST(Deadline, NowOrEarlierHasPassed)
{
    for (long long us : {0LL, -1LL, -5000000LL, LLONG_MIN}) {
        const tq::CDeadline deadline = tq::CDeadline::InUs(us);
        EXPECT_TRUE(deadline.Expired()) << us;
        EXPECT_EQ(deadline.RemainingUs(), 0) << us;
        EXPECT_EQ(deadline.RemainingMs(), 0) << us;
    }
}

// A wait for the milliseconds left never ends before the deadline.
TEST(Deadline, MillisecondsRoundUp)
{
    const tq::CDeadline deadline = tq::CDeadline::InUs(1500);
    const long long ms = deadline.RemainingMs();
    EXPECT_GE(ms, 1);
    EXPECT_LE(ms, 2);
    EXPECT_GE(ms * 1000, deadline.RemainingUs());
}

// A time-out too long for the clock stays in the future instead of
// wrapping into the past.
TEST(Deadline, LongTimesSaturate)
{
    for (long long ms : {LLONG_MAX / 1000, LLONG_MAX / 1000 + 1, LLONG_MAX}) {
        const tq::CDeadline deadline = tq::CDeadline::InMs(ms);
        EXPECT_FALSE(deadline.Expired()) << ms;
        EXPECT_GT(deadline.RemainingMs(), 1000000000000LL) << ms;
    }
    EXPECT_FALSE(tq::CDeadline::InUs(LLONG_MAX).Expired());
}

}  // namespace
