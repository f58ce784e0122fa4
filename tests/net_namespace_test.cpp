// The network device inside a private network namespace: broadcasts come
// back on loopback, and a connect to an address that is not local goes out
// loopback and is never answered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "Fds.h"
#include "LoopbackPeer.h"
#include "NetDevice.h"
#include "NetHostTimer.h"
#include "NetNamespace.h"
#include "Stopwatch.h"

namespace {

using namespace fdtest;

std::string Port(int port)
{
    return std::to_string(port);
}

// Why the private network could not be made (no right to make namespaces
// without root); empty inside it.
std::string g_noNetwork;

class InPrivateNetwork : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_noNetwork.empty())
            GTEST_SKIP() << "no private network namespace (" << g_noNetwork << "); making one needs root";
    }
};

// Made only inside the namespace: the receiver listens on every address.
class NetBroadcast : public InPrivateNetwork {
protected:
    void SetUp() override
    {
        InPrivateNetwork::SetUp();
        if (IsSkipped())
            return;
        m_receiver.emplace(htonl(INADDR_ANY));
        m_dev.emplace("b:" + Port(m_receiver->Port()));
        ASSERT_EQ(m_dev->Open(nullptr), 1);
    }

    std::optional<LoopbackUdp> m_receiver;
    std::optional<NetDevice> m_dev;
};

TEST_F(NetBroadcast, OpensWithBroadcastOnAndBlocking)
{
    EXPECT_NE(IntOpt(m_dev->m_sock, SOL_SOCKET, SO_BROADCAST), 0);
    EXPECT_EQ(IntOpt(m_dev->m_sock, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
    EXPECT_TRUE(IsBlocking(m_dev->m_sock));
    EXPECT_TRUE(IsCloseOnExec(m_dev->m_sock));
    EXPECT_EQ(m_dev->GetHandle(), -1);
}

TEST_F(NetBroadcast, WriteSendsOneDatagramToTheSocketPort)
{
    EXPECT_EQ(m_dev->Write("abc"), 3);
    std::string got;
    ASSERT_TRUE(m_receiver->Receive(&got));
    EXPECT_EQ(got, "abc");

    LoopbackUdp other{htonl(INADDR_ANY)};
    m_dev->SetPort(other.Port());
    EXPECT_EQ(m_dev->Write("de"), 2);
    ASSERT_TRUE(other.Receive(&got));
    EXPECT_EQ(got, "de");
}

TEST_F(NetBroadcast, TimedOutReadGivesZeroAndStaysOpen)
{
    int rc = -2;
    Stopwatch clock;
    m_dev->Read(16, 200, &rc);
    const long long ms = clock.Ms();
    EXPECT_EQ(rc, 0);
    EXPECT_GE(ms, 150);
    EXPECT_LT(ms, 3000);
    EXPECT_GE(m_dev->m_sock, 0);
}

// A queue that holds what the namespace's loopback sends: the device's
// datagrams pile up behind it until the socket's send buffer is full.
class HeldQueue {
public:
    HeldQueue() : m_ok(std::system("tc qdisc add dev lo root tbf rate 1kbit burst 4kb limit 100mb 2>/dev/null") == 0) {}
    ~HeldQueue() { Release(); }
    bool Ok() const { return m_ok; }
    void Release()
    {
        if (m_ok && std::system("tc qdisc del dev lo root 2>/dev/null") == 0)
            m_ok = false;
    }

private:
    bool m_ok;
};

// With the queue held, a broadcast Write gives up as a unicast one does
// (2 s), rather than block until the queue drains.
TEST_F(NetBroadcast, WriteWithTheQueueHeldGivesUp)
{
    HeldQueue queue;
    if (!queue.Ok())
        GTEST_SKIP() << "no tc or no tbf queue here";
    std::atomic<int> failedAt{-1};
    std::atomic<bool> done{false};
    long long lastMs = 0;
    std::thread writer([&] {
        const std::string datagram(1400, 'b');
        for (int i = 0; i < 2000; ++i) {
            const Stopwatch one;
            const int n = m_dev->Write(datagram);
            lastMs = one.Ms();
            if (n < 0) {
                failedAt = i;
                break;
            }
        }
        done = true;
    });
    const Stopwatch clock;
    while (!done && clock.Ms() < 15000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A Write still blocked goes on once the queue is free.
    queue.Release();
    writer.join();
    ASSERT_GE(failedAt.load(), 0) << "every Write went out, or one blocked until the queue was freed";
    EXPECT_GE(lastMs, 1500);
    EXPECT_LT(lastMs, 6000);
    EXPECT_EQ(m_dev->m_sock, -1) << "a failed Write closes the device";
}

// Narrows the range of ports the system picks for sockets without a bound
// port, inside this namespace, and puts the old range back afterwards.
class PortRange {
public:
    PortRange(int low, int high)
    {
        std::ifstream(FILE_) >> m_low >> m_high;
        m_ok = m_low > 0 && Set(low, high);
    }
    ~PortRange()
    {
        if (m_ok)
            Set(m_low, m_high);
    }
    bool Ok() const { return m_ok; }

private:
    static bool Set(int low, int high)
    {
        std::ofstream out(FILE_);
        out << low << " " << high << "\n";
        out.close();
        return !out.fail();
    }
    static constexpr const char* FILE_ = "/proc/sys/net/ipv4/ip_local_port_range";
    int m_low = 0;
    int m_high = 0;
    bool m_ok = false;
};

int LocalPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : -1;
}

// Nothing listens on a port of the system's own range: a connect there may
// be given that very port and meet itself (the simultaneous open of TCP,
// or a datagram socket whose peer is its own address). With the range cut
// to that port and three more, many attempts do. No attempt may count as
// connected to itself, and none may fail for it: TCP is refused (nobody
// listens), UDP opens, on another local port.
class NetSelfConnect : public InPrivateNetwork, public ::testing::WithParamInterface<const char*> {};

TEST_P(NetSelfConnect, IsNoConnectionAndNoFailure)
{
    const int port = 45000;
    PortRange range(port, port + 3);
    ASSERT_TRUE(range.Ok()) << "cannot set the port range";
    NetDevice dev(std::string(GetParam()) + "127.0.0.1:" + Port(port));
    const bool tcp = GetParam()[0] == '\0';
    const int freeFd = LowestFreeFd();
    int opened = 0;
    int refused = 0;
    int tries = 0;
    Stopwatch clock;
    for (; tries < 400 && clock.Ms() < 20000; ++tries) {
        errno = 0;
        if (dev.IsOpened() == 1) {
            ++opened;
            EXPECT_NE(LocalPort(dev.m_sock), port) << "connected to itself";
            dev.Close();
        } else {
            ++refused;
            EXPECT_EQ(errno, ECONNREFUSED);
        }
    }
    EXPECT_EQ(LowestFreeFd(), freeFd);
    EXPECT_EQ(tcp ? refused : opened, tries);
}

INSTANTIATE_TEST_SUITE_P(Modes, NetSelfConnect, ::testing::Values("", "u"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return info.param[0] ? "Udp" : "Tcp";
                         });

// Three waits of 5 s; a host timer (no SA_RESTART) interrupting the first
// of them must not cut them short.
using NetUnanswered = InPrivateNetwork;

TEST_F(NetUnanswered, ConnectGivesUpAfterThreeWaits)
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
    ::testing::InitGoogleTest(&argc, argv);
    if (!EnterPrivateNetwork(&g_noNetwork))
        std::fprintf(stderr, "cannot create the private network namespace, the tests are skipped: %s\n",
                     g_noNetwork.c_str());
    return RUN_ALL_TESTS();
}
