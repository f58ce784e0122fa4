// The network device under conditions of the host process: timers whose
// signals interrupt blocking calls, descriptors of 1024 and more, and no
// descriptor left to create a socket with.

#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "Fds.h"
#include "LoopbackPeer.h"
#include "NetDevice.h"
#include "NetHostTimer.h"
#include "Stopwatch.h"
#include "StdoutCapture.h"

namespace {

using namespace fdtest;

class NetSignal : public NetConnected {};

// Interrupted in the wait (time-out argument) and in the receive itself (no
// wait): the Read still delivers the late data and the connection stays.
class NetSignalDuringRead : public NetSignal, public ::testing::WithParamInterface<int> {};

TEST_P(NetSignalDuringRead, DeliversTheDataAndStaysOpen)
{
    m_peer.SendLater("late", 500);
    int rc = 0;
    std::string got;
    {
        NetHostTimer timer(50, 8);
        got = m_dev.Read(16, GetParam(), &rc);
    }
    EXPECT_GT(NetHostTimer::Count(), 0);
    EXPECT_EQ(got, "late");
    EXPECT_GE(m_dev.m_sock, 0);
    EXPECT_EQ(m_dev.Write("ok"), 2);
    EXPECT_EQ(m_peer.Receive(2), "ok");
}

INSTANTIATE_TEST_SUITE_P(Timeouts, NetSignalDuringRead, ::testing::Values(3000, -1));

// Signals every 20 ms for about 2 s: a wait that started over at each one
// would only end after the timer stops.
TEST_F(NetSignal, InterruptedWaitKeepsItsDeadline)
{
    int rc = 0;
    Stopwatch clock;
    {
        NetHostTimer timer(20, 100);
        m_dev.Read(16, 300, &rc);
    }
    const long long ms = clock.Ms();
    EXPECT_GT(NetHostTimer::Count(), 3);
    EXPECT_EQ(rc, -1);
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 1500);
    EXPECT_GE(m_dev.m_sock, 0);
}

TEST(NetHighFd, DeviceWorksOnDescriptorsAbove1024)
{
    LoopbackPeer peer;
    LowFdFiller filler(1100);
    ASSERT_GE(LowestFreeFd(), 1100);
    NetDevice dev(peer.Def());
    ASSERT_EQ(dev.Open(nullptr), 1);
    EXPECT_GE(dev.m_sock, 1024);
    ASSERT_TRUE(peer.Accept());

    EXPECT_EQ(dev.Write("ping"), 4);
    ASSERT_TRUE(peer.Echo(4));
    int rc = 0;
    EXPECT_EQ(dev.Read(16, 2000, &rc), "ping");

    Stopwatch clock;
    dev.Read(16, 200, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_GE(clock.Ms(), 150);

    ASSERT_TRUE(peer.Send("xyz"));
    ASSERT_TRUE(WaitEvents(dev.m_sock, POLLIN, 2000));
    EXPECT_EQ(dev.Purge(), 1);
    dev.Read(16, 100, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_GE(dev.m_sock, 0);
}

// No descriptor left: Open fails in every mode, and only the TCP client says
// so on standard output. Broadcast mode opens without any traffic.
struct NoFdCase {
    const char* def;
    const char* line;
};

class NetNoDescriptor : public ::testing::TestWithParam<NoFdCase> {};

TEST_P(NetNoDescriptor, OpenFails)
{
    NetDevice dev(GetParam().def);
    StdoutCapture out;
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(LowestFreeFd());
    setrlimit(RLIMIT_NOFILE, &low);
    const int opened = dev.Open(nullptr);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(dev.m_sock, -1);
    EXPECT_EQ(out.Take(), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, NetNoDescriptor,
    ::testing::Values(NoFdCase{"127.0.0.1:20600", "CSerNet::Open ERROR: Failed to obtain Socket Descriptor!\n"},
                      NoFdCase{"u127.0.0.1:20600", ""}, NoFdCase{"b:20600", ""}));

}  // namespace
