// The tool on the board's real lines: cat to a far end slower than the
// line, a bridge carrying every byte value through the 8250 and back, an
// RFC 2217 client changing the line's settings between two pieces of data,
// and serve with one line on each UART kind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Board.h"
#include "Stopwatch.h"
#include "tool_run.h"

namespace {

// Every byte value, `rounds` times; `step` other than 1 walks them in
// another order, so that bytes of two streams are told apart.
std::string AllBytes(int rounds, int step = 1)
{
    std::string all;
    for (int r = 0; r < rounds; ++r)
        for (int i = 0; i < 256; ++i)
            all.push_back(static_cast<char>((i * step + r) & 0xff));
    return all;
}

// A client of the tool's TCP port, once the port takes connections.
int ConnectSoon(int port)
{
    int fd = -1;
    for (int i = 0; i < 50 && (fd = Connect(port)) < 0; ++i)
        usleep(100000);
    return fd;
}

bool WriteAll(int fd, const std::string& data)
{
    return write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

class ToolOnBoard : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (m_tool.Pid() > 0) {
            m_tool.Signal(SIGTERM);
            EXPECT_EQ(m_tool.Wait(10000), 0) << m_tool.Err();
        }
    }
    // A bridge of ttyS0 on the guest's loopback, once it listens.
    void Bridge(int port, const std::string& more = "")
    {
        std::vector<std::string> args{"bridge", "ttyS0:115200,N,8,1", "--listen",
                                      "127.0.0.1:" + std::to_string(port)};
        if (!more.empty())
            args.push_back(more);
        ASSERT_TRUE(m_tool.Start(args));
        ASSERT_TRUE(m_tool.WaitErr("at a time", 10000)) << m_tool.Err();
    }

    ToolProcess m_tool;
};

// The far end takes the bytes slower than the line brings them; all of
// them come back, in order, and cat waits for them.
TEST_F(ToolOnBoard, CatToASlowFarEndDeliversAll)
{
    std::string data;
    for (int i = 0; i < 64 * 1024; ++i)
        data.push_back(static_cast<char>((i * 31 + i / 256) & 0xff));
    ASSERT_EQ(board::Ask("slow " + std::to_string(data.size())),
              "slow " + std::to_string(data.size()));
    const ToolResult r = RunTool({"cat", "ttyS0:115200,N,8,1", "--timeout", "1000"}, data, 60000);
    board::Ask("slow 0");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), data.size());
    EXPECT_TRUE(r.out == data) << "the bytes came back changed";
}

// The tool's own network cat inside the guest, through the bridge, the
// 8250 and the peer's echo.
TEST_F(ToolOnBoard, BridgeCarriesEveryByteValueThroughTheUart)
{
    const int port = FreePort();
    ASSERT_NO_FATAL_FAILURE(Bridge(port));
    const std::string data = AllBytes(16);
    const ToolResult r =
        RunTool({"cat", "127.0.0.1:" + std::to_string(port), "--timeout", "1000"}, data, 30000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), data.size());
    EXPECT_TRUE(r.out == data) << "the bytes came back changed";
}

// Telnet with the COM-PORT-OPTION, the client's side: what it sends and
// what it takes apart of the server's stream.
class ComPortClient {
public:
    enum : unsigned char {
        SE = 240,
        SB = 250,
        WILL = 251,
        DO = 253,
        IAC = 255,
        BINARY = 0,
        COM_PORT = 44
    };

    explicit ComPortClient(int fd) : m_fd(fd) {}

    bool Start()
    {
        return WriteAll(m_fd, Bytes({IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, COM_PORT}));
    }
    bool Data(const std::string& data)
    {
        std::string out;
        for (char c : data) {
            out.push_back(c);
            if (static_cast<unsigned char>(c) == IAC)
                out.push_back(c);
        }
        return WriteAll(m_fd, out);
    }
    bool Command(unsigned char cmd, const std::string& value)
    {
        return WriteAll(m_fd, Bytes({IAC, SB, COM_PORT, cmd}) + value + Bytes({IAC, SE}));
    }
    // Reads until `bytes` of data came and every code of `answers` was
    // answered, or 10 s passed.
    void Read(std::size_t bytes, std::initializer_list<unsigned char> answers)
    {
        auto done = [&] {
            if (m_data.size() < bytes)
                return false;
            for (unsigned char a : answers)
                if (!m_answers.count(a))
                    return false;
            return true;
        };
        for (Stopwatch sw; !done() && sw.Ms() < 10000;)
            for (char c : ReadSome(m_fd, 1, 100))
                Take(static_cast<unsigned char>(c));
    }
    std::string TakeData() { return std::exchange(m_data, std::string()); }
    // The value of the answer to `cmd` (cmd + 100), "" when none came.
    std::string Answer(unsigned char cmd) const
    {
        const auto found = m_answers.find(static_cast<unsigned char>(cmd + 100));
        return found == m_answers.end() ? "" : found->second;
    }
    static std::string Bytes(std::initializer_list<unsigned char> bytes)
    {
        return std::string(bytes.begin(), bytes.end());
    }

private:
    void Take(unsigned char c)
    {
        switch (m_state) {
        case State::Data:
            if (c == IAC)
                m_state = State::Iac;
            else
                m_data.push_back(static_cast<char>(c));
            break;
        case State::Iac:
            if (c == IAC) {
                m_data.push_back(static_cast<char>(c));
                m_state = State::Data;
            } else if (c == SB) {
                m_sub.clear();
                m_state = State::Sub;
            } else {
                m_state = c >= WILL ? State::Option : State::Data;
            }
            break;
        case State::Option:
            m_state = State::Data;
            break;
        case State::Sub:
            if (c == IAC)
                m_state = State::SubIac;
            else
                m_sub.push_back(static_cast<char>(c));
            break;
        case State::SubIac:
            if (c == SE) {
                if (m_sub.size() >= 2 && static_cast<unsigned char>(m_sub[0]) == COM_PORT)
                    m_answers[static_cast<unsigned char>(m_sub[1])] = m_sub.substr(2);
                m_state = State::Data;
            } else {
                m_sub.push_back(static_cast<char>(c));
                m_state = State::Sub;
            }
            break;
        }
    }

    enum class State { Data, Iac, Option, Sub, SubIac };
    int m_fd;
    State m_state = State::Data;
    std::string m_data;
    std::string m_sub;
    std::map<unsigned char, std::string> m_answers;
};

// Speed, parity and flow control changed by the client between two pieces
// of data: both come back, and the driver and the UART run the new line.
TEST_F(ToolOnBoard, Rfc2217ClientChangesTheLineBetweenTwoPieces)
{
    const int port = FreePort();
    ASSERT_NO_FATAL_FAILURE(Bridge(port, "--rfc2217"));
    const int fd = ConnectSoon(port);
    ASSERT_GE(fd, 0);
    ComPortClient client(fd);
    ASSERT_TRUE(client.Start());

    const std::string first = AllBytes(1);
    ASSERT_TRUE(client.Data(first));
    client.Read(first.size(), {});
    EXPECT_TRUE(client.TakeData() == first) << "the first piece came back changed";

    const std::uint32_t baud = 19200;
    ASSERT_TRUE(client.Command(1, ComPortClient::Bytes({static_cast<unsigned char>(baud >> 24),
                                                        static_cast<unsigned char>(baud >> 16),
                                                        static_cast<unsigned char>(baud >> 8),
                                                        static_cast<unsigned char>(baud)})));
    ASSERT_TRUE(client.Command(3, ComPortClient::Bytes({3})));  // even
    ASSERT_TRUE(client.Command(5, ComPortClient::Bytes({3})));  // RTS/CTS
    const std::string second = AllBytes(1, 7);
    ASSERT_TRUE(client.Data(second));
    client.Read(second.size(), {101, 103, 105});
    EXPECT_TRUE(client.TakeData() == second) << "the second piece came back changed";
    EXPECT_EQ(client.Answer(1), ComPortClient::Bytes({0, 0, 0x4b, 0x00}));
    EXPECT_EQ(client.Answer(3), ComPortClient::Bytes({3}));
    EXPECT_EQ(client.Answer(5), ComPortClient::Bytes({3}));

    // The bridge holds the line; the driver's settings are read beside it.
    const int line = open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(line, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(line, &tio), 0);
    close(line);
    EXPECT_EQ(cfgetospeed(&tio), B19200);
    EXPECT_NE(tio.c_cflag & PARENB, 0u);
    EXPECT_EQ(tio.c_cflag & PARODD, 0u);
    EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
    board::Settings uart, usb;
    int flow = -1;
    ASSERT_TRUE(board::Registers(uart, usb, flow)) << "the peer read no registers";
    EXPECT_NEAR(uart.baud, 19200, 19200 * 0.03);
    EXPECT_EQ(uart.parity, 'E');
    EXPECT_EQ(uart.bits, 8);
    close(fd);
}

// The UART's modem control lines as another opener of ttyS0 sees them.
int ModemLines(int fd)
{
    int bits = 0;
    return ioctl(fd, TIOCMGET, &bits) == 0 ? bits & (TIOCM_DTR | TIOCM_RTS) : -1;
}

// --lower-dtr reaches the UART's DTR while the bridge runs (RTS stays up),
// and the end puts the line back as it was found. The test holds ttyS0
// open throughout, so neither the tool's open nor its close moves them.
TEST_F(ToolOnBoard, LoweredDtrReachesTheUartAndComesBack)
{
    const int fd = open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int both = TIOCM_DTR | TIOCM_RTS;
    ASSERT_EQ(ioctl(fd, TIOCMBIS, &both), 0);
    ASSERT_EQ(ModemLines(fd), TIOCM_DTR | TIOCM_RTS);
    Bridge(FreePort(), "--lower-dtr");
    int lines = -1;
    const Stopwatch clock;
    while ((lines = ModemLines(fd)) != TIOCM_RTS && clock.Ms() < 5000)
        usleep(20000);
    EXPECT_EQ(lines, TIOCM_RTS) << "DTR low, RTS up while the bridge runs";
    m_tool.Signal(SIGTERM);
    EXPECT_EQ(m_tool.Wait(10000), 0) << m_tool.Err();
    EXPECT_EQ(ModemLines(fd), TIOCM_DTR | TIOCM_RTS) << "both up again, as found";
    close(fd);
}

// Mark and space parity and 1.5 stop bits, named by the definition and
// asked by an RFC 2217 client, reach the 16550's line-control register:
// the stick bit with (space) or without (mark) even parity, the stop bit
// with five data bits.
TEST_F(ToolOnBoard, MarkSpaceAndOneAndAHalfStopBitsReachTheUart)
{
    const int port = FreePort();
    ASSERT_TRUE(m_tool.Start({"bridge", "ttyS0:115200,M,8,1", "--listen", "127.0.0.1:" + std::to_string(port),
                              "--rfc2217"}));
    ASSERT_TRUE(m_tool.WaitErr("at a time", 10000)) << m_tool.Err();
    const int LCR_STOP = 0x04, LCR_PARITY = 0x08, LCR_EVEN = 0x10, LCR_STICK = 0x20;
    EXPECT_EQ(board::LineControl() & 0x3F, 0x03 | LCR_PARITY | LCR_STICK) << "mark, 8 data bits, 1 stop bit";
    const int fd = ConnectSoon(port);
    ASSERT_GE(fd, 0);
    ComPortClient client(fd);
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(client.Command(3, ComPortClient::Bytes({5})));  // space
    ASSERT_TRUE(client.Command(2, ComPortClient::Bytes({5})));  // 5 data bits
    ASSERT_TRUE(client.Command(4, ComPortClient::Bytes({3})));  // 1.5 stop bits
    client.Read(0, {103, 102, 104});
    EXPECT_EQ(client.Answer(3), ComPortClient::Bytes({5}));
    EXPECT_EQ(client.Answer(2), ComPortClient::Bytes({5}));
    EXPECT_EQ(client.Answer(4), ComPortClient::Bytes({3}));
    EXPECT_EQ(board::LineControl() & 0x3F, 0x00 | LCR_STOP | LCR_PARITY | LCR_EVEN | LCR_STICK)
        << "space, 5 data bits, 1.5 stop bits";
    close(fd);
}

// One serve, a line on the 8250 and one on the converter, a client on
// each at once: each gets its own bytes back and none of the other's.
TEST_F(ToolOnBoard, ServeWithTwoLines)
{
    board::EnsureConverter();
    ASSERT_TRUE(board::WaitNode("/dev/ttyUSB0", true, 10000)) << "no converter";
    const std::string dir = MakeTempDir("serve");
    const int uartPort = FreePort();
    const int usbPort = FreePort();
    {
        std::ofstream conf(dir + "/tqser.conf");
        conf << "ttyS0:115200,N,8,1 --listen 127.0.0.1:" << uartPort << "\n"
             << "ttyUSB0:115200,N,8,1 --listen 127.0.0.1:" << usbPort << "\n";
    }
    ASSERT_TRUE(m_tool.Start({"serve", dir + "/tqser.conf", "--quiet"}));
    ASSERT_TRUE(m_tool.WaitErr("2 lines from", 10000)) << m_tool.Err();
    const int uart = ConnectSoon(uartPort);
    const int usb = ConnectSoon(usbPort);
    ASSERT_GE(uart, 0);
    ASSERT_GE(usb, 0);
    const std::string toUart = AllBytes(4);
    const std::string toUsb = AllBytes(4, 3);
    ASSERT_TRUE(WriteAll(uart, toUart));
    ASSERT_TRUE(WriteAll(usb, toUsb));
    EXPECT_TRUE(ReadSome(uart, toUart.size(), 5000) == toUart) << "ttyS0's client";
    EXPECT_TRUE(ReadSome(usb, toUsb.size(), 5000) == toUsb) << "ttyUSB0's client";
    close(uart);
    close(usb);
    RemoveTree(dir);
}

}  // namespace
