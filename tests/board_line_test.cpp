// Line settings on real drivers: what Open configures is what the 8250 and
// ftdi_sio report back and what they then program into the hardware (the
// emulator's trace of the UART's divisor and line-control register and of
// the converter's requests), every byte value crosses each line and comes
// back from the peer as the frame carries it, and a setting the driver does
// not take fails Open.
#include <gtest/gtest.h>

#include <termios.h>

#include <ostream>
#include <string>
#include <tuple>

#include "Board.h"
#include "SerCom.h"
#include "Stopwatch.h"

namespace {

speed_t SpeedOf(int baud)
{
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
    }
}

tcflag_t SizeOf(int bits)
{
    return bits == 5 ? CS5 : bits == 6 ? CS6 : bits == 7 ? CS7 : CS8;
}

struct Line {
    std::string node;
    int baud;
    char parity;
    int bits;
    int stop;

    std::string Def() const
    {
        return node + ":" + std::to_string(baud) + "," + parity + "," + std::to_string(bits) + "," +
               std::to_string(stop);
    }
};

void PrintTo(const Line& line, std::ostream* os)
{
    *os << line.Def();
}

std::string AllBytes()
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    return all;
}

// What a frame of `bits` data bits carries of each byte: its low bits.
std::string Framed(std::string data, int bits)
{
    for (char& c : data)
        c = static_cast<char>(static_cast<unsigned char>(c) & ((1u << bits) - 1));
    return data;
}

// The hardware runs the asked speed within what a receiver tolerates.
void ExpectRuns(const board::Settings& runs, const Line& line)
{
    EXPECT_NEAR(runs.baud, line.baud, line.baud * 0.03) << line.Def();
    EXPECT_EQ(runs.parity, line.parity) << line.Def();
    EXPECT_EQ(runs.bits, line.bits) << line.Def();
    EXPECT_EQ(runs.stop, line.stop) << line.Def();
}

// Writes `data` and reads until as much came back or 5 s passed.
std::string RoundTrip(CSerCom& dev, const std::string& data)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t sent = 0;
    Stopwatch sw;
    while (sent < data.size() && sw.Ms() < 5000) {
        const int n = dev.Write(p + sent, static_cast<int>(data.size() - sent));
        if (n < 0)
            return "";
        sent += static_cast<std::size_t>(n);
    }
    std::string back;
    unsigned char buf[512];
    while (back.size() < data.size() && sw.Ms() < 5000) {
        const int n = dev.Read(buf, sizeof buf, 0);
        if (n < 0)
            break;
        back.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    return back;
}

void ExpectLine(const Line& line)
{
    CSerCom dev(line.Def().c_str());
    ASSERT_EQ(dev.Open(nullptr), 1) << line.Def();
    termios tio {};
    ASSERT_EQ(tcgetattr(dev.GetHandle(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), SpeedOf(line.baud));
    EXPECT_EQ(cfgetispeed(&tio), SpeedOf(line.baud));
    EXPECT_EQ(tio.c_cflag & CSIZE, SizeOf(line.bits));
    EXPECT_EQ((tio.c_cflag & PARENB) != 0, line.parity != 'N');
    if (line.parity != 'N')
        EXPECT_EQ((tio.c_cflag & PARODD) != 0, line.parity == 'O');
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, line.stop == 2);
    board::Settings uart, usb;
    int flow = -1;
    ASSERT_TRUE(board::Registers(uart, usb, flow)) << "the peer read no registers";
    ExpectRuns(line.node == "ttyS0" ? uart : usb, line);
    const std::string all = AllBytes();
    EXPECT_EQ(RoundTrip(dev, all), Framed(all, line.bits)) << line.Def();
    dev.Close();
}

class UartLine : public ::testing::TestWithParam<std::tuple<int, char, int, int>> {};

TEST_P(UartLine, ReadsBackAndCarriesEveryByte)
{
    const auto& [baud, parity, bits, stop] = GetParam();
    ExpectLine({"ttyS0", baud, parity, bits, stop});
}

INSTANTIATE_TEST_SUITE_P(Settings, UartLine,
                         ::testing::Combine(::testing::Values(9600, 115200), ::testing::Values('N', 'O', 'E'),
                                            ::testing::Values(5, 6, 7, 8), ::testing::Values(1, 2)));

// ftdi_sio takes 7 and 8 data bits and speeds above the 8250's.
class ConverterLine : public ::testing::TestWithParam<Line> {};

TEST_P(ConverterLine, ReadsBackAndCarriesEveryByte)
{
    ExpectLine(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Settings, ConverterLine,
                         ::testing::Values(Line{"ttyUSB0", 9600, 'N', 8, 1}, Line{"ttyUSB0", 115200, 'E', 7, 2},
                                           Line{"ttyUSB0", 230400, 'O', 8, 1}, Line{"ttyUSB0", 19200, 'E', 8, 2},
                                           Line{"ttyUSB0", 115200, 'N', 7, 1}));

// The driver takes part of the request and keeps its old value for the
// rest; Open must not report such a line as configured. The line opens
// again with settings the driver takes.
struct Refused {
    Line asked;
    Line fine;
};

void PrintTo(const Refused& c, std::ostream* os)
{
    *os << c.asked.Def() << " after " << c.fine.Def();
}

class RefusedLine : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedLine, OpenFailsAndTheLineStaysUsable)
{
    const Refused& c = GetParam();
    CSerCom dev(c.fine.Def().c_str());
    ASSERT_EQ(dev.Open(nullptr), 1);
    EXPECT_EQ(dev.Open(c.asked.Def().c_str()), 0) << c.asked.Def();
    EXPECT_EQ(dev.IsOpened(), 0);
    EXPECT_EQ(dev.GetHandle(), -1);
    ASSERT_EQ(dev.Open(c.fine.Def().c_str()), 1);
    board::Settings uart, usb;
    int flow = -1;
    ASSERT_TRUE(board::Registers(uart, usb, flow)) << "the peer read no registers";
    ExpectRuns(c.fine.node == "ttyS0" ? uart : usb, c.fine);
    EXPECT_EQ(RoundTrip(dev, "again"), "again");
    dev.Close();
}

INSTANTIATE_TEST_SUITE_P(Drivers, RefusedLine,
                         ::testing::Values(
                             // The 8250 stops at its base_baud of 115200.
                             Refused{{"ttyS0", 230400, 'N', 8, 1}, {"ttyS0", 115200, 'N', 8, 1}},
                             // ftdi_sio has no 6-bit characters.
                             Refused{{"ttyUSB0", 9600, 'N', 6, 1}, {"ttyUSB0", 9600, 'N', 8, 1}}));

}  // namespace
