// Reading, writing and purging over real loopback sockets, the diagnostic
// lines, and the error classification.

#include <arpa/inet.h>
#include <climits>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "DeadStdout.h"
#include "LoopbackPeer.h"
#include "NetDevice.h"
#include "NetHostTimer.h"
#include "Stopwatch.h"
#include "StdoutCapture.h"

namespace {


const char RECV_LINES[] = "CSerNet::Read recv start:\r\nCSerNet::Read recv end:\r\n";

std::string Port(int port)
{
    return std::to_string(port);
}

class NetTcp : public NetConnected {};

TEST_F(NetTcp, WriteAndReadCarryRawBytesAndPrintTheRecvLines)
{
    const std::string bytes("\x00\xff\r\n:abc", 8);
    EXPECT_EQ(m_dev.Write(bytes), 8);
    ASSERT_TRUE(m_peer.Echo(8));
    int rc = 0;
    StdoutCapture out;
    EXPECT_EQ(m_dev.Read(64, 1000, &rc), bytes);
    EXPECT_EQ(rc, 8);
    EXPECT_EQ(out.Take(), RECV_LINES);
    // The text form of Write reaches the same send.
    EXPECT_EQ(m_dev.CSerNet::Write(reinterpret_cast<const unsigned char*>("hi")), 2);
    EXPECT_EQ(m_peer.Receive(2), "hi");
}

TEST_F(NetTcp, ReadGivesWhatOneReceiveDeliversUpToTheSize)
{
    ASSERT_TRUE(m_peer.Send("abcdefgh"));
    ASSERT_TRUE(WaitEvents(m_dev.m_sock, POLLIN, 2000));
    int rc = 0;
    EXPECT_EQ(m_dev.Read(3, 500, &rc), "abc");
    EXPECT_EQ(m_dev.Read(64, 500, &rc), "defgh");
}

TEST_F(NetTcp, TimedOutReadGivesMinusOneAndStaysOpen)
{
    StdoutCapture out;
    int rc = 0;
    Stopwatch clock;
    m_dev.Read(16, 200, &rc);
    const long long ms = clock.Ms();
    EXPECT_EQ(rc, -1);
    EXPECT_GE(ms, 150);
    EXPECT_LT(ms, 3000);
    EXPECT_GE(m_dev.m_sock, 0);
    EXPECT_EQ(out.Take(), "");
}

// The wait: multiplier times size plus constant, unless the argument names
// one (> 0); 0 and values below -1 keep the computed wait.
struct WaitCase {
    int multiplier;
    int constant;
    int size;
    int timeout;
    long long minMs;
    long long maxMs;
};

class NetReadWait : public NetTcp, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(NetReadWait, TimesOutAfterTheRuleSays)
{
    const WaitCase& c = GetParam();
    m_dev.SetTimeout(c.multiplier, c.constant);
    int rc = 0;
    Stopwatch clock;
    m_dev.Read(c.size, c.timeout, &rc);
    const long long ms = clock.Ms();
    EXPECT_EQ(rc, -1);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, c.maxMs);
    EXPECT_GE(m_dev.m_sock, 0);
}

INSTANTIATE_TEST_SUITE_P(Rule, NetReadWait,
                         ::testing::Values(WaitCase{100, 100, 10, 0, 1000, 6000},   // 1100 ms
                                           WaitCase{100, 100, 10, -5, 1000, 6000},  // below -1: computed
                                           WaitCase{100, 100, 10, 200, 150, 1000},  // the argument wins
                                           WaitCase{0, 300, 1000, 0, 250, 3000}));

// No wait before the receive (the argument -1, or a computed wait of 0):
// the Read blocks until the late answer comes.
class NetReadBlocks : public NetTcp, public ::testing::WithParamInterface<int> {};

TEST_P(NetReadBlocks, UntilDataArrives)
{
    m_dev.SetTimeout(0, GetParam() == -1 ? 50 : 0);
    m_peer.SendLater("late", 400);
    int rc = 0;
    Stopwatch clock;
    EXPECT_EQ(m_dev.Read(16, GetParam(), &rc), "late");
    EXPECT_GE(clock.Ms(), 300);
}

INSTANTIATE_TEST_SUITE_P(Arguments, NetReadBlocks, ::testing::Values(-1, 0));

// One urgent byte ends the wait without normal data to read: the Read gives
// its time-out result at once instead of blocking in the receive (until the
// late data, here, which a fault would wait for).
TEST_F(NetTcp, UrgentByteAloneIsATimeOut)
{
    ASSERT_EQ(send(m_peer.Conn(), "!", 1, MSG_OOB), 1);
    ASSERT_TRUE(WaitEvents(m_dev.m_sock, POLLPRI, 2000));
    m_peer.SendLater("late", 2500);
    int rc = 0;
    Stopwatch clock;
    m_dev.Read(16, 200, &rc);
    EXPECT_LT(clock.Ms(), 2000);
    EXPECT_EQ(rc, -1);
    EXPECT_GE(m_dev.m_sock, 0);
    EXPECT_EQ(m_dev.Read(16, 8000, &rc), "late");
}

// The diagnostic lines of a Read meet a standard output whose reader has
// gone: the host lives on, with its signal mask and other pending signals
// as they were, whether it blocks SIGPIPE itself or not.
class NetDeadStdout : public NetTcp, public ::testing::WithParamInterface<bool> {};

TEST_P(NetDeadStdout, ReadLinesRaiseNoSignal)
{
    ASSERT_TRUE(m_peer.Send("data"));
    ASSERT_TRUE(WaitEvents(m_dev.m_sock, POLLIN, 2000));
    const int status = RunWithDeadStdout(
        [this] {
            int rc = 0;
            return m_dev.Read(16, 1000, &rc) == "data";
        },
        GetParam());
    EXPECT_EQ(status, 0) << (status > 128 ? "ended by a signal" : "");
}

INSTANTIATE_TEST_SUITE_P(HostBlocksPipe, NetDeadStdout, ::testing::Bool());

// A peer that streams faster than the device drains: Purge still returns.
TEST_F(NetTcp, PurgeReturnsAgainstAPeerThatNeverStops)
{
    std::atomic<bool> stop{false};
    std::thread stream([&] {
        const std::string chunk(65536, 'p');
        Stopwatch clock;
        while (!stop && clock.Ms() < 15000) {
            if (WaitEvents(m_peer.Conn(), POLLOUT, 10))
                send(m_peer.Conn(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    });
    ASSERT_TRUE(WaitEvents(m_dev.m_sock, POLLIN, 2000));
    Stopwatch clock;
    const int purged = m_dev.Purge();
    const long long ms = clock.Ms();
    stop = true;
    stream.join();
    EXPECT_EQ(purged, 1);
    EXPECT_LT(ms, 8000);
    EXPECT_GE(m_dev.m_sock, 0);
}

// Waits too long for a 32-bit time_t in seconds (INT_MAX ms per byte for
// 1024 bytes, about 70 years) or for any clock still wait: the late answer
// ends them, not a wrapped or overflowed time-out.
struct LongWaitCase {
    int multiplier;
    int constant;
    int size;
    int timeout;
};

class NetReadLongWait : public NetTcp, public ::testing::WithParamInterface<LongWaitCase> {};

TEST_P(NetReadLongWait, WaitsForTheLateAnswer)
{
    const LongWaitCase& c = GetParam();
    if (c.multiplier >= 0)
        m_dev.SetTimeout(c.multiplier, c.constant);
    m_peer.SendLater("late", 300);
    int rc = 0;
    Stopwatch clock;
    EXPECT_EQ(m_dev.Read(c.size, c.timeout, &rc), "late");
    EXPECT_EQ(rc, 4);
    EXPECT_GE(clock.Ms(), 250);
    EXPECT_GE(m_dev.m_sock, 0);
}

INSTANTIATE_TEST_SUITE_P(Huge, NetReadLongWait,
                         ::testing::Values(LongWaitCase{INT_MAX, INT_MAX, 1024, 0},
                                           LongWaitCase{INT_MAX, INT_MAX, 16, 0},
                                           LongWaitCase{-1, 0, 5000000, 0},  // the defaults
                                           LongWaitCase{-1, 0, 16, INT_MAX}));

TEST_F(NetTcp, AfterThePeerClosesReadGivesZeroAtOnceAndTheDeviceStaysOpen)
{
    m_peer.Close();
    int rc = -2;
    for (int i = 0; i < 3; ++i) {
        Stopwatch clock;
        m_dev.Read(16, 2000, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_LT(clock.Ms(), 1000);
    }
    EXPECT_EQ(m_dev.IsOpened(), 1);
}

TEST_F(NetTcp, ResetPeerFailsTheReadAndIsOpenedReconnects)
{
    m_peer.Reset();
    ASSERT_TRUE(WaitEvents(m_dev.m_sock, POLLIN, 2000));
    StdoutCapture out;
    int rc = 0;
    m_dev.Read(16, 1000, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out.Take(), RECV_LINES);
    EXPECT_EQ(m_dev.m_sock, -1);

    EXPECT_EQ(m_dev.IsOpened(), 1);
    ASSERT_TRUE(m_peer.Accept());
    EXPECT_EQ(m_dev.Write("again"), 5);
    EXPECT_EQ(m_peer.Receive(5), "again");
}

// A send on a reset connection must come back as a failed Write, never as
// the broken-pipe signal (left at its default, which ends the process).
// Purge consumes the pending reset first, so the send meets a dead
// connection with no error left to report but the broken pipe.
class NetWriteAfterReset : public NetTcp, public ::testing::WithParamInterface<bool> {};

TEST_P(NetWriteAfterReset, FailsAndClosesWithoutSignal)
{
    signal(SIGPIPE, SIG_DFL);
    m_peer.Reset();
    ASSERT_TRUE(WaitEvents(m_dev.m_sock, POLLIN, 2000));
    if (GetParam()) {
        EXPECT_EQ(m_dev.Purge(), 1);
        EXPECT_GE(m_dev.m_sock, 0);
    }
    EXPECT_EQ(m_dev.Write("data"), -1);
    EXPECT_EQ(m_dev.m_sock, -1);
    EXPECT_EQ(m_dev.Write("data"), -1);
}

INSTANTIATE_TEST_SUITE_P(PurgedFirst, NetWriteAfterReset, ::testing::Bool());

// A peer that accepted and reads nothing must not keep the host's thread:
// each Write gives up after its send time-out (short when bytes went, -1
// and closed when none did), also while a host's timer interrupts it.
TEST_F(NetTcp, WriteToAPeerThatStopsReadingGivesUp)
{
    const std::string chunk(1 << 20, 'w');
    int rc = 0;
    long long longestMs = 0;
    const Stopwatch clock;
    {
        NetHostTimer timer(10, 3000);
        for (int i = 0; i < 256 && clock.Ms() < 30000; ++i) {
            const Stopwatch one;
            rc = m_dev.Write(chunk);
            longestMs = std::max(longestMs, one.Ms());
            if (rc < 0)
                break;
        }
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(m_dev.m_sock, -1);
    EXPECT_LT(longestMs, 6000);
}

TEST_F(NetTcp, PurgeDiscardsWhatIsQueued)
{
    ASSERT_TRUE(m_peer.Send("12345"));
    ASSERT_TRUE(WaitEvents(m_dev.m_sock, POLLIN, 2000));
    EXPECT_EQ(m_dev.Purge(), 1);
    int rc = 0;
    m_dev.Read(16, 100, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(m_dev.Purge(), 1);
    EXPECT_GE(m_dev.m_sock, 0);
}

TEST_F(NetTcp, PurgeAfterThePeerClosedKeepsTheDevice)
{
    m_peer.Close();
    EXPECT_EQ(m_dev.Purge(), 1);
    EXPECT_GE(m_dev.m_sock, 0);
}

// A descriptor closed behind the device's back makes the wait itself fail:
// no receive is tried, Read closes the device, Purge reports the failure.
TEST_F(NetTcp, FailedWaitClosesTheDeviceWithoutReceiving)
{
    close(m_dev.m_sock);
    EXPECT_EQ(m_dev.Purge(), 0);
    StdoutCapture out;
    int rc = 0;
    m_dev.Read(16, 2000, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out.Take(), "");
    EXPECT_EQ(m_dev.m_sock, -1);
}

// A device connected to a UDP receiver on loopback.
class NetUnicast : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_dev.Open(nullptr), 1); }

    LoopbackUdp m_receiver;
    NetDevice m_dev{"u127.0.0.1:" + Port(m_receiver.Port())};
};

TEST_F(NetUnicast, WriteSendsOneDatagram)
{
    EXPECT_EQ(m_dev.Write("abc"), 3);
    std::string got;
    ASSERT_TRUE(m_receiver.Receive(&got));
    EXPECT_EQ(got, "abc");
}

TEST_F(NetUnicast, SetPortRedirectsTheNextWriteWithoutReopening)
{
    LoopbackUdp other;
    const int sock = m_dev.m_sock;
    EXPECT_EQ(m_dev.SetPort(other.Port()), 1);
    EXPECT_EQ(m_dev.Write("xyz"), 3);
    std::string got;
    ASSERT_TRUE(other.Receive(&got));
    EXPECT_EQ(got, "xyz");
    EXPECT_EQ(m_dev.m_sock, sock);
    EXPECT_FALSE(m_receiver.Receive(&got, 50));
}

// A new host or port from SetDef reaches the next datagram at once, on the
// same socket.
class NetUnicastRedirect : public NetUnicast, public ::testing::WithParamInterface<const char*> {};

TEST_P(NetUnicastRedirect, BySetDef)
{
    LoopbackUdp other(inet_addr(GetParam()));
    const int sock = m_dev.m_sock;
    const std::string def = std::string("u") + GetParam() + ":" + Port(other.Port());
    EXPECT_EQ(m_dev.SetDef(def.c_str()), 1);
    EXPECT_EQ(m_dev.Write("new"), 3);
    std::string got;
    ASSERT_TRUE(other.Receive(&got));
    EXPECT_EQ(got, "new");
    EXPECT_EQ(m_dev.m_sock, sock);
    EXPECT_FALSE(m_receiver.Receive(&got, 50));
}

INSTANTIATE_TEST_SUITE_P(Hosts, NetUnicastRedirect, ::testing::Values("127.0.0.1", "127.100.100.100"));

// The peer of an earlier unicast socket is no peer of the socket that a
// later Open made: a datagram must carry its address there.
TEST(NetModeChange, UnicastAfterBroadcastSendsWithTheAddress)
{
    LoopbackUdp receiver;
    const std::string unicast = "u127.0.0.1:" + Port(receiver.Port());
    NetDevice dev(unicast);
    ASSERT_EQ(dev.Open(nullptr), 1);
    ASSERT_EQ(dev.Open(("b:" + Port(receiver.Port())).c_str()), 1);
    EXPECT_EQ(dev.SetDef(unicast.c_str()), 1);
    EXPECT_EQ(dev.Write("abc"), 3);
    std::string got;
    ASSERT_TRUE(receiver.Receive(&got));
    EXPECT_EQ(got, "abc");
    EXPECT_GE(dev.m_sock, 0);
}

TEST_F(NetUnicast, ReadTakesOneDatagramCutToTheSize)
{
    ASSERT_TRUE(m_receiver.SendToSocketOf(m_dev.m_sock, "abcdef"));
    ASSERT_TRUE(m_receiver.SendToSocketOf(m_dev.m_sock, "gh"));
    ASSERT_TRUE(WaitEvents(m_dev.m_sock, POLLIN, 2000));
    int rc = 0;
    EXPECT_EQ(m_dev.Read(3, 500, &rc), "abc");
    EXPECT_EQ(m_dev.Read(16, 500, &rc), "gh");
    Stopwatch clock;
    m_dev.Read(16, 200, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_GE(clock.Ms(), 150);
    EXPECT_GE(m_dev.m_sock, 0);
}

TEST_F(NetUnicast, PurgeDropsQueuedDatagrams)
{
    ASSERT_TRUE(m_receiver.SendToSocketOf(m_dev.m_sock, "one"));
    ASSERT_TRUE(m_receiver.SendToSocketOf(m_dev.m_sock, "two"));
    ASSERT_TRUE(WaitEvents(m_dev.m_sock, POLLIN, 2000));
    EXPECT_EQ(m_dev.Purge(), 1);
    int rc = 0;
    m_dev.Read(16, 100, &rc);
    EXPECT_EQ(rc, -1);
}

// A definition changed on the open device to a text that does not convert
// (or was cut to one that does) must not be sent to.
class NetUnicastBadHost : public NetUnicast, public ::testing::WithParamInterface<const char*> {};

TEST_P(NetUnicastBadHost, WriteFailsAndSendsNothing)
{
    LoopbackUdp cutTarget(inet_addr("127.100.100.100"));
    const int port = std::string(GetParam()).size() > 16 ? cutTarget.Port() : m_receiver.Port();
    const std::string def = std::string(GetParam()) + ":" + Port(port);
    EXPECT_EQ(m_dev.SetDef(def.c_str()), 1);
    EXPECT_EQ(m_dev.Write("no"), -1);
    EXPECT_EQ(m_dev.m_sock, -1);
    std::string got;
    EXPECT_FALSE(m_receiver.Receive(&got, 50));
    EXPECT_FALSE(cutTarget.Receive(&got, 50));
    EXPECT_EQ(m_dev.IsOpened(), 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, NetUnicastBadHost,
                         ::testing::Values("ulocalhost", "u127.0.0", "u", "u127.100.100.1001"));

TEST(NetConnDropped, ClassifiesAndPrintsEachNumber)
{
    struct Case {
        unsigned long error;
        int dropped;
        const char* line;
    };
    const Case cases[] = {
        {11, 0, "net isdroped: 11\r\n"},       {11, 0, "net isdroped: 11\r\n"},
        {11, 1, "net isdroped: 11\r\n"},       {11, 1, "net isdroped: 11\r\n"},
        {0, 0, "net isdroped: 0\r\n"},         {4, 0, "net isdroped: 4\r\n"},
        {88, 1, "net isdroped: 88\r\n"},       {99, 0, "net isdroped: 99\r\n"},
        {100, 1, "net isdroped: 100\r\n"},     {101, 1, "net isdroped: 101\r\n"},
        {102, 1, "net isdroped: 102\r\n"},     {103, 1, "net isdroped: 103\r\n"},
        {104, 1, "net isdroped: 104\r\n"},     {105, 0, "net isdroped: 105\r\n"},
        {10058, 1, "net isdroped: 10058\r\n"}, {10064, 1, "net isdroped: 10064\r\n"},
        {10065, 1, "net isdroped: 10065\r\n"}, {10066, 0, "net isdroped: 10066\r\n"},
    };
    NetDevice dev(20600);
    StdoutCapture out;
    for (const Case& c : cases) {
        EXPECT_EQ(dev.IsConnDropped(c.error), c.dropped) << c.error;
        EXPECT_EQ(out.Take(), c.line);
    }
    EXPECT_EQ(dev.m_nAgainCount, 4);
}

}  // namespace
