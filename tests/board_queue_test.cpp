// What only a real driver shows of the queues and the flow control: a Write
// on a converter that was pulled out, a Close behind a long Write, the
// output another descriptor queued when Open is called, and RTS/CTS set
// through set_opt (the tool has no flag for it yet) on the line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "Board.h"
#include "SerCom.h"
#include "Stopwatch.h"

namespace {

int QueuedOut(int fd)
{
    int n = -1;
    return ioctl(fd, TIOCOUTQ, &n) == 0 ? n : -1;
}

const std::string LONG(3000, 'q');

// The emulated UART sends at any speed at once: the line's output is held
// instead by software flow control. The peer echoes the XOFF sent here, and
// the tty, told to obey XON/XOFF, stops sending until XON or a flush.
void HoldOutput(int fd)
{
    termios tio {};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    cfmakeraw(&tio);
    tio.c_iflag |= IXON;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
    const char xoff = '\x13';
    ASSERT_EQ(write(fd, &xoff, 1), 1);
    usleep(300 * 1000);
    ASSERT_EQ(write(fd, LONG.data(), LONG.size()), static_cast<ssize_t>(LONG.size()));
    usleep(200 * 1000);
    ASSERT_GT(QueuedOut(fd), 0) << "the line sent its output: nothing is held";
}

class Queue : public ::testing::Test {
protected:
    void SetUp() override
    {
        board::EnsureConverter();
        ASSERT_TRUE(board::WaitNode("/dev/ttyUSB0", true, 10000)) << "no converter";
    }
    // A device left open on a pulled-out converter would keep ttyUSB0
    // taken, and the converter would come back as ttyUSB1.
    void TearDown() override
    {
        m_usb.Close();
        board::EnsureConverter();
    }

    CSerCom m_usb {"ttyUSB0:115200,N,8,1"};
};

TEST_F(Queue, WriteOnAPulledOutConverterFailsOnceAndClosesTheDevice)
{
    CSerCom& dev = m_usb;
    ASSERT_EQ(dev.Open(nullptr), 1);
    ASSERT_EQ(board::Ask("unplug"), "unplugged");
    ASSERT_TRUE(board::WaitNode("/dev/ttyUSB0", false, 10000)) << "the driver kept the node";

    const unsigned char data[64] = {};
    Stopwatch sw;
    errno = 0;
    EXPECT_EQ(dev.Write(data, sizeof data), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_LT(sw.Ms(), 5000) << "the Write hung on the dead line";
    EXPECT_EQ(dev.IsOpened(), 0);
    EXPECT_EQ(dev.GetHandle(), -1);
    // A host that writes on sees the failure at once, the line not reopened.
    EXPECT_EQ(dev.Write(data, sizeof data), -1);
}

// The kernel's closing wait, in hundredths of a second: 30 s by default,
// on the 8250 and on the converter alike. A Close behind output the line
// cannot send returns once that wait is over (set short here).
TEST_F(Queue, CloseReturnsWhenTheClosingWaitIsOver)
{
    for (const char* node : {"/dev/ttyS0", "/dev/ttyUSB0"}) {
        const int fd = open(node, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << node;
        serial_struct ss {};
        ASSERT_EQ(ioctl(fd, TIOCGSERIAL, &ss), 0) << node;
        EXPECT_EQ(ss.closing_wait, 3000) << node;
        close(fd);
    }

    CSerCom dev("ttyS0:9600,N,8,1");
    ASSERT_EQ(dev.Open(nullptr), 1);
    const int fd = dev.GetHandle();
    serial_struct ss {};
    ASSERT_EQ(ioctl(fd, TIOCGSERIAL, &ss), 0);
    const serial_struct saved = ss;
    ss.closing_wait = 150;
    ASSERT_EQ(ioctl(fd, TIOCSSERIAL, &ss), 0);
    HoldOutput(fd);
    Stopwatch sw;
    EXPECT_EQ(dev.Close(), 1);
    const long long took = sw.Ms();
    EXPECT_LT(took, 1500 + 3000) << "Close outlasted the closing wait";
    // Put the default back for the tests after this one.
    const int again = open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(again, 0);
    serial_struct restore = saved;
    EXPECT_EQ(ioctl(again, TIOCSSERIAL, &restore), 0);
    tcflush(again, TCIOFLUSH);
    close(again);
}

TEST_F(Queue, OpenDiscardsOutputAnotherDescriptorQueued)
{
    CSerCom dev("ttyS0:9600,N,8,1");
    ASSERT_EQ(dev.Open(nullptr), 1);
    const int other = open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    HoldOutput(other);

    ASSERT_EQ(dev.Open(nullptr), 1);
    EXPECT_EQ(QueuedOut(other), 0) << "Open left the queued output in place";
    // Sent rather than dropped, it would come back from the peer (the
    // UART's FIFO may have held a few bytes before the XOFF).
    std::size_t back = 0;
    unsigned char buf[512];
    for (Stopwatch sw; sw.Ms() < 1000;) {
        const int n = dev.Read(buf, sizeof buf, 0);
        if (n < 0)
            break;
        back += static_cast<std::size_t>(std::count(buf, buf + n, 'q'));
    }
    EXPECT_LT(back, 64u) << "the queued output went out";
    close(other);
    dev.Close();
}

struct FlowCase {
    const char* def;
    bool converter;
};

class Flow : public Queue, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(Flow, RtsCtsReachesTheLineAndGoesAgain)
{
    const FlowCase& c = GetParam();
    CSerCom dev(c.def);
    ASSERT_EQ(dev.Open(nullptr), 1);
    const int fd = dev.GetHandle();
    board::Settings uart, usb;
    for (const char letter : {'H', 'N'}) {
        SCOPED_TRACE(std::string("flow ") + letter);
        ASSERT_GE(dev.set_opt(fd, 115200, 8, 'N', CSerCom::STOP_BITS_1, letter), 0);
        termios tio {};
        ASSERT_EQ(tcgetattr(fd, &tio), 0);
        EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, letter == 'H');
        int flow = -1;
        ASSERT_TRUE(board::Registers(uart, usb, flow));
        if (c.converter)
            EXPECT_EQ(flow != 0, letter == 'H') << "the converter's flow control is " << flow;
        // The far end holds CTS up: data still crosses (behind what an
        // earlier test left on its way back).
        const unsigned char ping[] = "ping";
        ASSERT_EQ(dev.Write(ping, 4), 4);
        std::string back;
        unsigned char buf[64];
        for (Stopwatch sw; back.find("ping") == std::string::npos && sw.Ms() < 3000;) {
            const int n = dev.Read(buf, sizeof buf, 0);
            if (n < 0)
                break;
            back.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
        }
        EXPECT_NE(back.find("ping"), std::string::npos) << back;
    }
    dev.Close();
}

// The 8250 here has no automatic flow control: only termios shows it.
INSTANTIATE_TEST_SUITE_P(Lines, Flow,
                         ::testing::Values(FlowCase {"ttyS0:115200,N,8,1", false},
                                           FlowCase {"ttyUSB0:115200,N,8,1", true}));

}  // namespace
