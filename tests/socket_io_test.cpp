#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <thread>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

#include "DeadStdout.h"
#include "Fds.h"
#include "LoopbackPeer.h"
#include "SocketHandle.h"
#include "StdoutCapture.h"
#include "Stopwatch.h"

using namespace fdtest;
namespace {

// Read's diagnostic lines, in order; errno values vary and match any number.
void ExpectLines(const std::string& out, const std::string& pattern)
{
    EXPECT_TRUE(std::regex_match(out, std::regex(pattern))) << "output:\n" << out;
}

const std::string N = "-?\\d+";

std::string Lines(std::initializer_list<std::string> lines)
{
    std::string all;
    for (const std::string& line : lines)
        all += line + "\r\n";
    return all;
}

// Reads with standard output captured. The capture ends before any check,
// so that a failure report of the test itself never lands in it.
int CapturedRead(CSocketHandle& h, unsigned char* buf, unsigned long size, sockaddr* from,
                 unsigned long timeoutMs, std::string* out = nullptr)
{
    StdoutCapture capture;
    const int result = h.Read(buf, size, from, timeoutMs);
    const std::string text = capture.Take();
    if (out != nullptr)
        *out = text;
    return result;
}

// A handle connected to a real peer on loopback.
class Connected : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_handle.ConnectTo("127.0.0.1", "127.0.0.1", m_peer.PortText().c_str(),
                                       AF_INET, SOCK_STREAM));
        ASSERT_TRUE(m_peer.Accept(5000));
        WSASetLastError(0);
    }

    int Read(unsigned long timeoutMs, std::string* out = nullptr)
    {
        return CapturedRead(m_handle, m_buf, sizeof m_buf, nullptr, timeoutMs, out);
    }

    std::string Got(int n) const { return std::string(reinterpret_cast<const char*>(m_buf), n); }

    LoopbackPeer m_peer;
    CSocketHandle m_handle;
    unsigned char m_buf[64] = {};
};

TEST_F(Connected, ReadWithATimeOutReceivesWhatArrives)
{
    ASSERT_TRUE(m_peer.Send("hello"));
    std::string out;
    EXPECT_EQ(Read(2000, &out), 5);
    EXPECT_EQ(Got(5), "hello");
    ExpectLines(out, Lines({"SocketHandle::Read select 1 errno=" + N,
                                   "SocketHandle::Read res=5/64 errno=" + N}));
}

TEST_F(Connected, ReadWakesForALateAnswer)
{
    m_peer.SendLater("late", 300);
    const Stopwatch start;
    EXPECT_EQ(Read(10000), 4);
    EXPECT_LT(start.Ms(), 9000);
    EXPECT_EQ(Got(4), "late");
}

TEST_F(Connected, ReadWithoutAWaitStepPrintsOnlyTheResult)
{
    ASSERT_TRUE(m_peer.Send("ab"));
    std::string out;
    // 0 means no wait step; the receive itself blocks until the bytes are in.
    EXPECT_EQ(Read(0, &out), 2);
    ExpectLines(out, Lines({"SocketHandle::Read res=2/64 errno=" + N}));
}

TEST_F(Connected, ReadTimesOutOnASilentPeer)
{
    std::string out;
    SetLastError(4242);
    const Stopwatch start;
    EXPECT_EQ(Read(500, &out), 0);
    const long long elapsed = start.Ms();
    EXPECT_GE(elapsed, 400);
    EXPECT_LT(elapsed, 5000);
    EXPECT_EQ(GetLastError(), 4242);
    ExpectLines(out, Lines({"SocketHandle::Read select 0 errno=" + N,
                                   "SocketHandle::Read res=0/64 errno=" + N}));
}

// One urgent byte ends the wait without normal data to read: the time-out
// result at once, not a receive that blocks (here until the late data).
TEST_F(Connected, UrgentByteAloneIsATimeOut)
{
    ASSERT_EQ(send(m_peer.Conn(), "!", 1, MSG_OOB), 1);
    ASSERT_TRUE(WaitEvents(static_cast<int>(m_handle.GetSocket()), POLLPRI, 2000));
    m_peer.SendLater("late", 2500);
    std::string out;
    SetLastError(4242);
    const Stopwatch start;
    EXPECT_EQ(Read(200, &out), 0);
    EXPECT_LT(start.Ms(), 2000);
    EXPECT_EQ(GetLastError(), 4242);
    ExpectLines(out, Lines({"SocketHandle::Read select 1 errno=" + N,
                            "SocketHandle::Read res=0/64 errno=" + N}));
}

// The lines meet a standard output whose reader has gone: the host lives
// on, with its mask and its other pending signals as they were.
class DeadStdoutRead : public Connected, public testing::WithParamInterface<bool> {};

TEST_P(DeadStdoutRead, RaisesNoSignal)
{
    ASSERT_TRUE(m_peer.Send("data"));
    ASSERT_TRUE(WaitEvents(static_cast<int>(m_handle.GetSocket()), POLLIN, 2000));
    const int status = RunWithDeadStdout(
        [this] { return m_handle.Read(m_buf, sizeof m_buf, nullptr, 1000) == 4; }, GetParam());
    EXPECT_EQ(status, 0) << (status > 128 ? "ended by a signal" : "");
}

INSTANTIATE_TEST_SUITE_P(HostBlocksPipe, DeadStdoutRead, testing::Bool());

TEST_F(Connected, ReadWithoutLimitGivesUpAfterTheReceiveTimeOut)
{
    std::string out;
    const Stopwatch start;
    EXPECT_EQ(Read(INFINITE, &out), -1);
    const long long elapsed = start.Ms();
    EXPECT_GE(elapsed, 2500);
    EXPECT_LT(elapsed, 15000);
    EXPECT_EQ(GetLastError(), EAGAIN);
    ExpectLines(out, Lines({"SocketHandle::Read res=-1/64 errno=11",
                                   "SocketHandle::Read err lastErr=11 errno=11"}));
}

TEST_F(Connected, ReadOfAClosedConnectionLeavesTheResetPending)
{
    m_peer.Close();
    for (unsigned long timeout : {2000ul, 0ul}) {
        std::string out;
        EXPECT_EQ(Read(timeout, &out), -1);
        const std::string select =
            timeout != 0 ? "SocketHandle::Read select 1 errno=" + N + "\r\n" : "";
        ExpectLines(out, select + Lines({"Read0 connreset: 104",
                                                "SocketHandle::Read res=-1/64 errno=(" + N + ")",
                                                "SocketHandle::Read err lastErr=\\1 errno=\\1"}));
        errno = EDOM;
        EXPECT_EQ(WSAGetLastError(), 104) << timeout;
        EXPECT_EQ(WSAGetLastError(), EDOM);
    }
}

TEST_F(Connected, ReadOfAResetConnectionReportsTheReceiveError)
{
    m_peer.Reset();
    std::string out;
    EXPECT_EQ(Read(2000, &out), -1);
    EXPECT_EQ(GetLastError(), ECONNRESET);
    ExpectLines(out, Lines({"SocketHandle::Read select 1 errno=" + N,
                                   "SocketHandle::Read res=-1/64 errno=104",
                                   "SocketHandle::Read err lastErr=104 errno=104"}));
    errno = EDOM;
    EXPECT_EQ(WSAGetLastError(), EDOM) << "nothing pending: the receive failed itself";
}

TEST(SocketRead, AFailedWaitTakesTheSelectErrorPath)
{
    // A descriptor that is not open (and far above any that the test opens
    // meanwhile): the wait fails with EBADF.
    const int low = BoundUdp();
    const int fd = fcntl(low, F_DUPFD, 900);
    close(low);
    close(fd);
    CSocketHandle h;
    h.Attach(fd);
    unsigned char buf[8];
    std::string out;
    EXPECT_EQ(CapturedRead(h, buf, sizeof buf, nullptr, 1000, &out), -1);
    EXPECT_EQ(GetLastError(), EBADF);
    ExpectLines(out, Lines({"SocketHandle::Read select -1 errno=9",
                                   "SocketHandle::Read select err: 9",
                                   "SocketHandle::Read res=-1/8 errno=9",
                                   "SocketHandle::Read err lastErr=9 errno=9"}));
    EXPECT_EQ(WSAGetLastError(), 104);
    h.Detach();
}

void OnAlarm(int) {}

// A host's 10 ms timer without SA_RESTART, while it lives.
class HostTimer {
public:
    HostTimer()
    {
        struct sigaction action {};
        action.sa_handler = OnAlarm;
        sigaction(SIGALRM, &action, &m_previous);
        itimerval timer{};
        timer.it_value.tv_usec = 10000;
        timer.it_interval.tv_usec = 10000;
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ~HostTimer()
    {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &m_previous, nullptr);
    }

private:
    struct sigaction m_previous {};
};

TEST(SocketRead, ATimerSignalNeitherEndsTheWaitNorFailsIt)
{
    CSocketHandle h;
    ASSERT_TRUE(h.Attach(BoundUdp()));
    WSASetLastError(0);
    unsigned char buf[8];
    std::string out;
    const Stopwatch start;
    {
        HostTimer timer;
        EXPECT_EQ(CapturedRead(h, buf, sizeof buf, nullptr, 500, &out), 0);
    }
    EXPECT_GE(start.Ms(), 490);
    EXPECT_EQ(WSAGetLastError() == ECONNRESET, false);
    ExpectLines(out, Lines({"SocketHandle::Read select 0 errno=" + N, "SocketHandle::Read res=0/8 errno=" + N}));
}

TEST_F(Connected, WriteUnderATimerSignalWaitsItsTimeOut)
{
    std::vector<unsigned char> data(4 << 20, 'w');
    const Stopwatch start;
    int n;
    {
        HostTimer timer;
        n = m_handle.Write(data.data(), data.size(), nullptr, 1000);
    }
    // The peer reads nothing: what fits the buffers goes, then the time runs out.
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int>(data.size()));
    EXPECT_GE(start.Ms(), 990);
}

// An empty datagram is a datagram of 0 bytes, not a closed connection.
TEST(SocketDatagram, EmptyDatagramGivesZero)
{
    CSocketHandle receiver, sender;
    ASSERT_TRUE(receiver.CreateSocket("127.0.0.1", "0", AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(sender.CreateSocket("127.0.0.1", "0", AF_INET, SOCK_DGRAM, 0));
    SockAddrIn to;
    ASSERT_TRUE(receiver.GetSockName(to));
    unsigned char none[1] = {0};
    WSASetLastError(0);
    for (unsigned long timeout : {1000ul, INFINITE}) {
        ASSERT_EQ(sender.Write(none, 0, to, INFINITE), 0);
        unsigned char buf[8];
        std::string out;
        EXPECT_EQ(CapturedRead(receiver, buf, sizeof buf, nullptr, timeout, &out), 0) << out;
        EXPECT_EQ(out.find("connreset"), std::string::npos) << out;
        EXPECT_EQ(WSAGetLastError() == ECONNRESET, false);
    }
}

TEST(SocketRead, RefusesNoBufferOrNoRoomWithoutALine)
{
    CSocketHandle h;
    ASSERT_TRUE(h.Attach(BoundUdp()));
    unsigned char buf[8];
    std::string out, out2;
    SetLastError(4242);
    EXPECT_EQ(CapturedRead(h, buf, 0, nullptr, 100, &out), -1);
    EXPECT_EQ(CapturedRead(h, nullptr, 8, nullptr, 100, &out2), -1);
    EXPECT_EQ(h.Write(nullptr, 8, nullptr, 100), -1);
    EXPECT_EQ(GetLastError(), 4242);
    EXPECT_EQ(out + out2, "");
}

TEST(SocketDatagram, TravelsBetweenTwoHandlesWithTheSender)
{
    CSocketHandle receiver, sender;
    ASSERT_TRUE(receiver.CreateSocket("127.0.0.1", "0", AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(sender.CreateSocket("127.0.0.1", "0", AF_INET, SOCK_DGRAM, 0));
    SockAddrIn to, from, senderAddr;
    ASSERT_TRUE(receiver.GetSockName(to));
    ASSERT_TRUE(sender.GetSockName(senderAddr));

    unsigned char data[] = "datagram";
    for (unsigned long timeout : {INFINITE, 0ul, 1000ul})
        EXPECT_EQ(sender.Write(data, 8, to, timeout), 8) << timeout;

    unsigned char buf[32];
    for (int i = 0; i < 3; ++i) {
        from.Clear();
        ASSERT_EQ(CapturedRead(receiver, buf, sizeof buf, from, 2000), 8);
        EXPECT_EQ(std::memcmp(buf, data, 8), 0);
        EXPECT_TRUE(from.IsEqual(senderAddr));
    }
}

TEST_F(Connected, WriteSendsAtOnceOrChecksWithoutWaiting)
{
    unsigned char data[] = "abcdef";
    EXPECT_EQ(m_handle.Write(data, 3, nullptr, INFINITE), 3);
    EXPECT_EQ(m_handle.Write(data + 3, 3, nullptr, 0), 3);
    EXPECT_EQ(m_handle.Write(data, 0, nullptr, 1000), 0) << "a length of 0 is sent as it is";
    EXPECT_EQ(m_peer.Receive(6, 5000), "abcdef");
}

TEST_F(Connected, WriteTimesOutWhileThePeerReadsNothing)
{
    const int fd = static_cast<int>(m_handle.GetSocket());
    ASSERT_TRUE(FillSendBuffer(fd));
    unsigned char data[] = "x";
    SetLastError(4242);
    Stopwatch start;
    EXPECT_EQ(m_handle.Write(data, 1, nullptr, 0), 0);
    EXPECT_LT(start.Ms(), 5000);
    start = Stopwatch();
    EXPECT_EQ(m_handle.Write(data, 1, nullptr, 500), 0);
    const long long elapsed = start.Ms();
    EXPECT_GE(elapsed, 400);
    EXPECT_LT(elapsed, 5000);
    EXPECT_EQ(GetLastError(), 4242);
}

// More than the connection holds, to a peer that reads nothing: the time-out
// bounds the Write, which reports what went (the peer drains it only late,
// so that a Write that waited for room would end well after its time-out).
TEST_F(Connected, WriteOfMoreThanFitsEndsAtItsTimeOut)
{
    std::atomic<bool> done{false};
    std::thread late([&] {
        const Stopwatch start;
        while (!done && start.Ms() < 5000)
            usleep(10000);
        std::string got = "x";
        while (!done && !got.empty() && start.Ms() < 30000)
            got = m_peer.Receive(1 << 20, 200);
    });
    std::vector<unsigned char> data(16 << 20, 'w');
    Stopwatch start;
    const int sent = m_handle.Write(data.data(), data.size(), nullptr, 200);
    EXPECT_LT(start.Ms(), 3000);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(data.size()));
    // Nothing fits any more: the time-out result, nothing sent.
    SetLastError(4242);
    start = Stopwatch();
    EXPECT_EQ(m_handle.Write(data.data(), 1, nullptr, 200), 0);
    const long long elapsed = start.Ms();
    EXPECT_GE(elapsed, 150);
    EXPECT_LT(elapsed, 3000);
    EXPECT_EQ(GetLastError(), 4242);
    done = true;
    late.join();
}

// Many partial sends to a peer that drains as it can: each piece goes from
// where the last one ended. Bytes counting modulo a prime show a piece sent
// from a wrong offset, which a constant fill would hide.
TEST_F(Connected, WriteInPiecesKeepsEveryOffset)
{
    // A small send buffer: the Write goes out in many pieces.
    const int small = 16 << 10;
    ASSERT_EQ(setsockopt(static_cast<int>(m_handle.GetSocket()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::string sent(4 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>(i % 251);
    std::string got;
    std::thread drain([&] {
        const Stopwatch start;
        while (got.size() < sent.size() && start.Ms() < 20000)
            got += m_peer.Receive(64 << 10, 500);
    });
    std::vector<unsigned char> data(sent.begin(), sent.end());
    const int n = m_handle.Write(data.data(), data.size(), nullptr, 15000);
    drain.join();
    EXPECT_EQ(n, static_cast<int>(sent.size()));
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "first difference at " << std::mismatch(got.begin(), got.end(), sent.begin()).first - got.begin();
}

// A time-out too long for the clock (only an unsigned long of 64 bits holds
// one) still waits for room, instead of wrapping into the past and giving up
// at once.
TEST_F(Connected, WriteWithATimeOutBeyondTheClockWaitsForRoom)
{
    if (sizeof(unsigned long) < 8)
        GTEST_SKIP() << "no time-out beyond the clock fits an unsigned long of 32 bits";
    const int fd = static_cast<int>(m_handle.GetSocket());
    ASSERT_TRUE(FillSendBuffer(fd));
    std::thread late([&] {
        usleep(300000);
        for (int i = 0; i < 50 && !m_peer.Receive(1 << 20, 100).empty(); ++i) {
        }
    });
    unsigned char data[] = "x";
    const Stopwatch start;
    EXPECT_EQ(m_handle.Write(data, 1, nullptr, static_cast<unsigned long>(LLONG_MAX / 1000 + 1)), 1);
    EXPECT_GE(start.Ms(), 250);
    late.join();
}

TEST_F(Connected, WriteToAGonePeerFailsWithoutEndingTheProcess)
{
    signal(SIGPIPE, SIG_DFL);
    m_peer.Reset();
    unsigned char data[] = "x";
    int result = 0;
    // The first sends may still be taken before the reset is seen.
    for (int i = 0; i < 100 && result >= 0; ++i) {
        result = m_handle.Write(data, 1, nullptr, 1000);
        if (result >= 0)
            usleep(10000);
    }
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(GetLastError() == EPIPE || GetLastError() == ECONNRESET) << GetLastError();
    // Once reset, a send fails with EPIPE, which raises SIGPIPE unless asked not to.
    EXPECT_EQ(m_handle.Write(data, 1, nullptr, INFINITE), -1);
    EXPECT_EQ(GetLastError(), EPIPE);
}

TEST(SocketHighDescriptor, ReadAndWriteWaitOnADescriptorAbove1024)
{
    LowFdFiller filler(1500);
    if (!filler.Possible())
        GTEST_SKIP() << "no descriptor above 1500 allowed here";
    ASSERT_TRUE(filler.Ok());

    CSocketHandle a, b;
    ASSERT_TRUE(a.CreateSocket("127.0.0.1", "0", AF_INET, SOCK_DGRAM, 0));
    const int low = BoundUdp();
    const int high = fcntl(low, F_DUPFD_CLOEXEC, 1500);
    close(low);
    ASSERT_GE(high, 1500);
    ASSERT_TRUE(b.Attach(high));
    SockAddrIn toA, toB;
    ASSERT_TRUE(a.GetSockName(toA));
    ASSERT_TRUE(b.GetSockName(toB));

    unsigned char data[] = "high";
    unsigned char buf[16];
    EXPECT_EQ(b.Write(data, 4, toA, 1000), 4);
    EXPECT_EQ(CapturedRead(a, buf, sizeof buf, nullptr, 2000), 4);
    EXPECT_EQ(a.Write(data, 4, toB, 1000), 4);
    EXPECT_EQ(CapturedRead(b, buf, sizeof buf, nullptr, 2000), 4);
    EXPECT_EQ(CapturedRead(b, buf, sizeof buf, nullptr, 300), 0) << "a wait in vain ends too";
    b.Close();
}

}  // namespace
