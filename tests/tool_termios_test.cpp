// The framing of a line to termios flags and back, for every value a line
// runs: a pseudo-terminal keeps no character size or parity, so only here
// can a mapping that loses one be seen.
#include <gtest/gtest.h>

#include <asm/termbits.h>

#include "line/LineTermios.h"

namespace {

TEST(TermiosMapping, EveryFramingRoundTrips)
{
    const std::uint32_t speeds[] = {50, 300, 9600, 38400, 57600, 115200, 230400, 460800, 921600, 1234567, 4000000};
    const LineFlow flows[] = {LineFlow::None, LineFlow::RtsCts, LineFlow::XonXoff};
    // Bits already set that no framing owns stay as they were.
    const LineFlags base{CREAD | CLOCAL | HUPCL | CS8 | PARENB, ICRNL | IGNBRK, 9600};
    for (const std::uint32_t speed : speeds)
        for (int bits = 5; bits <= 8; ++bits)
            for (const char parity : {'N', 'O', 'E', 'M', 'S'})
                for (const int stop : {1, 2, STOP_BITS_1_5})
                    for (const LineFlow flow : flows) {
                        // CSTOPB is one and a half with five data bits, two with more.
                        if ((stop == 2 && bits == 5) || (stop == STOP_BITS_1_5 && bits != 5))
                            continue;
                        LineFraming want;
                        want.speed = speed;
                        want.dataBits = bits;
                        want.parity = parity;
                        want.stopBits = stop;
                        want.flow = flow;
                        const LineFlags flags = FlagsOfFraming(base, want);
                        const LineFraming got = FramingOfFlags(flags);
                        EXPECT_TRUE(got == want) << speed << " " << bits << parity << stop << " flow "
                                                 << static_cast<int>(flow) << ": " << got.dataBits << got.parity
                                                 << got.stopBits;
                        EXPECT_EQ(flags.cflag & (CREAD | CLOCAL | HUPCL), static_cast<std::uint32_t>(CREAD | CLOCAL | HUPCL));
                        EXPECT_EQ(flags.iflag & (ICRNL | IGNBRK), static_cast<std::uint32_t>(ICRNL | IGNBRK));
                        // A rate with a constant of its own is set by it.
                        if (speed == 115200)
                            EXPECT_EQ(flags.cflag & CBAUD, static_cast<std::uint32_t>(B115200));
                        if (speed == 1234567)
                            EXPECT_EQ(flags.cflag & CBAUD, static_cast<std::uint32_t>(BOTHER));
                    }
}

}  // namespace
