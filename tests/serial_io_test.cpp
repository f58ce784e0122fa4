// Reading, writing, purging and closing a serial device whose line is the
// slave of a pseudo-terminal pair; the test plays the far end on the master.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <thread>

#include "ISerManager.h"
#include "PtyLine.h"
#include "SerCom.h"
#include "Stopwatch.h"

namespace {

const unsigned char* Bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

class OpenLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_pty.Ok());
        ASSERT_EQ(m_dev.Open(m_pty.Def("115200,N,8,1").c_str()), 1);
    }
    void TearDown() override { m_dev.Close(); }

    // Sends from the far end and waits until the line has it queued.
    void Arrive(const std::string& data)
    {
        ASSERT_TRUE(m_pty.WriteMaster(data));
        ASSERT_TRUE(m_pty.WaitSlaveInput(static_cast<int>(data.size()), 2000));
    }

    PtyLine m_pty;
    CSerCom m_dev{1};
};

// Bytes a cooked line would translate, swallow or turn into signals.
const std::string RAW_BYTES("\r\n\x03\x04\x11\x13\x1a\x7f\x00\xff""abc", 13);

TEST_F(OpenLine, BytesPassUnchangedBothWays)
{
    EXPECT_EQ(m_dev.Write(Bytes(RAW_BYTES), static_cast<int>(RAW_BYTES.size())),
              static_cast<int>(RAW_BYTES.size()));
    EXPECT_EQ(m_pty.ReadMaster(RAW_BYTES.size(), 2000), RAW_BYTES);

    Arrive(RAW_BYTES);
    unsigned char buf[64] = {};
    ASSERT_EQ(m_dev.Read(buf, sizeof buf, 0), static_cast<int>(RAW_BYTES.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), RAW_BYTES.size()), RAW_BYTES);
    EXPECT_EQ(m_pty.MasterPending(50), 0) << "nothing echoed back";
}

TEST_F(OpenLine, TextWriteSendsUpToTheTerminator)
{
    EXPECT_EQ(m_dev.Write(reinterpret_cast<const unsigned char*>("ping")), 4);
    EXPECT_EQ(m_pty.ReadMaster(4, 2000), "ping");
}

TEST_F(OpenLine, ReadReturnsAtOnceWithWhatIsWaiting)
{
    Arrive("xyz");
    unsigned char buf[10] = {};
    const Stopwatch start;
    EXPECT_EQ(m_dev.Read(buf, sizeof buf, 10000), 3);
    EXPECT_LT(start.Ms(), 100);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "xyz");
}

TEST_F(OpenLine, PartialReadLeavesTheRest)
{
    Arrive("0123456789");
    unsigned char buf[10] = {};
    ASSERT_EQ(m_dev.Read(buf, 4, 0), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "0123");
    ASSERT_EQ(m_dev.Read(buf, sizeof buf, 0), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "456789");
}

// The time-out argument is not used: every read waits about 100 ms.
TEST_F(OpenLine, ReadWithNothingWaitsAbout100MsWhateverTheTimeout)
{
    for (int timeout : {0, 100, 10000, -1}) {
        unsigned char buf[8];
        const Stopwatch start;
        EXPECT_EQ(m_dev.Read(buf, sizeof buf, timeout), 0) << timeout;
        const long long ms = start.Ms();
        EXPECT_GE(ms, 80) << timeout;
        EXPECT_LT(ms, 2000) << timeout;
    }
}

// A pseudo-terminal hands output to the master at once, so only the input
// side of the discard shows here.
void OnAlarm(int) {}

// A host's timer signal is no time-out: the wait goes on, and a byte that
// arrives after the signal comes back from the same Read.
TEST_F(OpenLine, InterruptedWaitGoesOn)
{
    struct sigaction act {};
    struct sigaction old {};
    act.sa_handler = OnAlarm;  // no SA_RESTART: the wait sees EINTR
    ASSERT_EQ(sigaction(SIGALRM, &act, &old), 0);
    itimerval timer {};
    timer.it_value.tv_usec = 10000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        m_pty.WriteMaster("x");
    });

    unsigned char buf[8];
    const Stopwatch start;
    const int got = m_dev.Read(buf, sizeof buf, 0);
    const long long ms = start.Ms();
    late.join();
    timer = itimerval{};
    setitimer(ITIMER_REAL, &timer, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(got, 1);
    EXPECT_LT(ms, 2000);
}

TEST_F(OpenLine, PurgeDropsUnreadInput)
{
    Arrive("stale");
    EXPECT_EQ(m_dev.Purge(), 1);
    EXPECT_TRUE(m_pty.WaitSlaveInput(0, 100));
    unsigned char buf[8];
    EXPECT_EQ(m_dev.Read(buf, sizeof buf, 0), 0);

    Arrive("new");
    EXPECT_EQ(m_dev.Read(buf, sizeof buf, 0), 3);
}

TEST_F(OpenLine, OpenDiscardsInputQueuedBefore)
{
    Arrive("old");
    ASSERT_EQ(m_dev.Open(nullptr), 1);
    unsigned char buf[8];
    EXPECT_EQ(m_dev.Read(buf, sizeof buf, 0), 0);
}

TEST_F(OpenLine, NegativeSizesFailWithoutTouchingTheLine)
{
    Arrive("keep");
    unsigned char buf[8];
    EXPECT_EQ(m_dev.Read(buf, -1, 0), -1);
    EXPECT_EQ(m_dev.Write(Bytes("x"), -1), -1);
    EXPECT_EQ(m_pty.MasterPending(50), 0);
    EXPECT_EQ(m_dev.Read(buf, sizeof buf, 0), 4);
}

// The far end hung up (a converter unplugged; here the master closed): the
// first Read or Write fails at once and closes the device, so that a host's
// reopen loop sees the dead line instead of an idle one forever.
class HungUpLine : public OpenLine, public ::testing::WithParamInterface<bool> {};

TEST_P(HungUpLine, FailsAtOnceAndCloses)
{
    const int fd = m_dev.GetHandle();
    m_pty.CloseMaster();
    unsigned char buf[8];
    const Stopwatch start;
    errno = 0;
    if (GetParam())
        EXPECT_EQ(m_dev.Read(buf, sizeof buf, 0), -1);
    else
        EXPECT_EQ(m_dev.Write(Bytes("x"), 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_LT(start.Ms(), 100);
    EXPECT_EQ(m_dev.IsOpened(), 0);
    EXPECT_EQ(m_dev.GetHandle(), -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor still open";
    EXPECT_EQ(m_dev.Read(buf, sizeof buf, 0), -1);
}

INSTANTIATE_TEST_SUITE_P(ReadFirst, HungUpLine, ::testing::Bool());

// Hung up while a Read waits: the host that prints strerror(errno) is told
// something true.
TEST_F(OpenLine, HangUpDuringTheWaitSaysEio)
{
    std::thread hangUp([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        m_pty.CloseMaster();
    });
    unsigned char buf[8];
    int rc = 0;
    for (int i = 0; i < 20 && rc == 0; ++i) {
        errno = 0;
        rc = m_dev.Read(buf, sizeof buf, 0);
    }
    hangUp.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(m_dev.IsOpened(), 0);
}

// A Read of no bytes reads nothing: no end of line, the input stays queued.
TEST_F(OpenLine, ReadOfSizeZeroKeepsTheLineAndTheInput)
{
    Arrive("ab");
    unsigned char buf[4];
    EXPECT_EQ(m_dev.Read(buf, 0, 0), 0);
    EXPECT_EQ(m_dev.IsOpened(), 1);
    EXPECT_EQ(m_dev.Read(buf, sizeof buf, 0), 2);
}

TEST_F(OpenLine, CloseEndsTheDevice)
{
    const int fd = m_dev.GetHandle();
    EXPECT_EQ(m_dev.Close(), 1);
    EXPECT_EQ(m_dev.IsOpened(), 0);
    EXPECT_EQ(m_dev.GetHandle(), -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor still open";
    EXPECT_EQ(m_dev.Close(), 1);
}

TEST(ClosedDevice, RefusesEverythingAtOnce)
{
    CSerCom dev(1);
    unsigned char buf[8];
    const Stopwatch start;
    EXPECT_EQ(dev.Read(buf, sizeof buf, 1000), -1);
    EXPECT_LT(start.Ms(), 100);
    EXPECT_EQ(dev.Write(Bytes("x"), 1), -1);
    EXPECT_EQ(dev.Write(reinterpret_cast<const unsigned char*>("x")), -1);
    EXPECT_EQ(dev.Purge(), 0);
    EXPECT_EQ(dev.Close(), 1);
    EXPECT_EQ(dev.IsOpened(), 0);
    EXPECT_EQ(dev.GetHandle(), -1);
}

TEST(WaitProc, NullGivesZeroAndADeviceIsLeftWaiting)
{
    EXPECT_EQ(CSerCom::WaitProc(nullptr), 0);
    CSerCom dev(1);
    EXPECT_FALSE(dev.m_bWait);
    EXPECT_EQ(CSerCom::WaitProc(&dev), 0);
    EXPECT_TRUE(dev.m_bWait);
}

// The host's road: the manager hands out the device, the interface drives it.
TEST(HostRoad, ManagerDeviceCarriesBytes)
{
    PtyLine pty;
    ASSERT_TRUE(pty.Ok());
    const std::string def = pty.Def("38400,N,8,1");
    ISerBase* dev = GetSerManager()->GetSer(def.c_str(), CSerCom::GetDefType(def.c_str()));
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(dev->Open(def.c_str()), 1);
    EXPECT_EQ(dev->Write(Bytes("up"), 2), 2);
    EXPECT_EQ(pty.ReadMaster(2, 2000), "up");
    ASSERT_TRUE(pty.WriteMaster("down"));
    ASSERT_TRUE(pty.WaitSlaveInput(4, 2000));
    unsigned char buf[8] = {};
    EXPECT_EQ(dev->Read(buf, sizeof buf, 0), 4);
    EXPECT_EQ(dev->Close(), 1);
    FreeSerManager();
}

// A line that another program (a getty, stty, a terminal tool) left cooked
// and translating: after Open every byte value passes both ways unchanged.
TEST(LineLeftInAnotherState, CarriesEveryByteValueBothWays)
{
    PtyLine pty;
    ASSERT_TRUE(pty.Ok());
    termios tio = pty.Attrs();
    tio.c_iflag |= ISTRIP | PARMRK | IUCLC | BRKINT | ICRNL | IXON | INPCK;
    tio.c_lflag |= ICANON | ECHO | ECHONL | ISIG | IEXTEN;
    tio.c_oflag |= OPOST | OLCUC | ONLCR;
    ASSERT_TRUE(pty.SetAttrs(tio));

    CSerCom dev(1);
    ASSERT_EQ(dev.Open(pty.Def("115200,N,8,1").c_str()), 1);
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);

    ASSERT_EQ(dev.Write(Bytes(all), 256), 256);
    EXPECT_EQ(pty.ReadMaster(256, 2000), all);

    ASSERT_TRUE(pty.WriteMaster(all));
    std::string got;
    unsigned char buf[512];
    for (int i = 0; i < 50 && got.size() < 256; ++i) {
        const int n = dev.Read(buf, sizeof buf, 0);
        ASSERT_GE(n, 0);
        got.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, all);
    EXPECT_EQ(pty.MasterPending(50), 0) << "nothing echoed back";
    dev.Close();
}

}  // namespace
