// The network device inside a private network namespace: broadcasts come
// back on loopback, and a connect to an address that is not local goes out
// loopback and is never answered.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "Fds.h"
#include "LoopbackPeer.h"
#include "NetDevice.h"
#include "NetHostTimer.h"
#include "NetNamespace.h"
#include "NetProbe.h"

namespace {

using namespace fdtest;
using namespace nettest;

std::string Port(int port)
{
    return std::to_string(port);
}

class NetBroadcast : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_dev.Open(nullptr), 1); }

    LoopbackUdp m_receiver{htonl(INADDR_ANY)};
    NetDevice m_dev{"b:" + Port(m_receiver.Port())};
};

TEST_F(NetBroadcast, OpensWithBroadcastOnAndBlocking)
{
    EXPECT_NE(IntOpt(m_dev.m_sock, SOL_SOCKET, SO_BROADCAST), 0);
    EXPECT_EQ(IntOpt(m_dev.m_sock, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
    EXPECT_TRUE(IsBlocking(m_dev.m_sock));
    EXPECT_TRUE(IsCloseOnExec(m_dev.m_sock));
    EXPECT_EQ(m_dev.GetHandle(), -1);
}

TEST_F(NetBroadcast, WriteSendsOneDatagramToTheSocketPort)
{
    EXPECT_EQ(m_dev.Write("abc"), 3);
    std::string got;
    ASSERT_TRUE(m_receiver.Receive(&got));
    EXPECT_EQ(got, "abc");

    LoopbackUdp other{htonl(INADDR_ANY)};
    m_dev.SetPort(other.Port());
    EXPECT_EQ(m_dev.Write("de"), 2);
    ASSERT_TRUE(other.Receive(&got));
    EXPECT_EQ(got, "de");
}

TEST_F(NetBroadcast, TimedOutReadGivesZeroAndStaysOpen)
{
    int rc = -2;
    Stopwatch clock;
    m_dev.Read(16, 200, &rc);
    const long long ms = clock.Ms();
    EXPECT_EQ(rc, 0);
    EXPECT_GE(ms, 150);
    EXPECT_LT(ms, 3000);
    EXPECT_GE(m_dev.m_sock, 0);
}

// Three waits of 5 s; a host timer (no SA_RESTART) interrupting the first
// of them must not cut them short.
TEST(NetUnanswered, ConnectGivesUpAfterThreeWaits)
{
    NetDevice dev("10.255.255.1:7000");
    const int freeFd = LowestFreeFd();
    Stopwatch clock;
    int opened = -1;
    {
        NetHostTimer timer(500, 6);
        opened = dev.Open(nullptr);
    }
    const long long ms = clock.Ms();

    EXPECT_EQ(opened, 0);
    EXPECT_EQ(dev.m_sock, -1);
    EXPECT_EQ(LowestFreeFd(), freeFd);
    EXPECT_EQ(NetHostTimer::Count(), 6);
    EXPECT_GE(ms, 14000);
    EXPECT_LT(ms, 40000);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string why;
    if (!EnterPrivateNetwork(&why)) {
        std::fprintf(stderr, "cannot create the private network namespace: %s\n", why.c_str());
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
