#ifndef TQSER_TOOL_LINETERMIOS_H
#define TQSER_TOOL_LINETERMIOS_H

#include <cstdint>

// The settings of an open serial line, read and written through the
// kernel's termios2 (any rate in bits per second, not only the constants
// of <termios.h>). Kept apart: the kernel's record clashes with the C
// library's, so no other file includes both.

enum class LineFlow { None, RtsCts, XonXoff };

// One and a half stop bits, by RFC 2217's code for them. Linux runs them as
// CSTOPB with five data bits; with more, CSTOPB is two.
constexpr int STOP_BITS_1_5 = 3;

struct LineFraming {
    std::uint32_t speed = 9600;
    char parity = 'N';  // N, O, E, M or S
    int dataBits = 8;   // 5 to 8
    int stopBits = 1;   // 1, 2 or STOP_BITS_1_5
    LineFlow flow = LineFlow::None;

    bool operator==(const LineFraming& o) const
    {
        return speed == o.speed && parity == o.parity && dataBits == o.dataBits && stopBits == o.stopBits &&
               flow == o.flow;
    }
    bool operator!=(const LineFraming& o) const { return !(*this == o); }
};

// The flags of a line's termios2 record that framing touches, the output
// rate beside them, as plain numbers.
struct LineFlags {
    std::uint32_t cflag = 0;
    std::uint32_t iflag = 0;
    std::uint32_t speed = 0;
};
// What the flags run, and the flags of `base` changed to run `want` (the
// other bits kept): each the other's inverse for every framing a line runs.
LineFraming FramingOfFlags(const LineFlags& flags);
LineFlags FlagsOfFraming(LineFlags base, const LineFraming& want);

// What the line runs now; false when `fd` is no terminal.
bool ReadFraming(int fd, LineFraming* out);
// Sets `want` at once (no drain, no flush), the rest of the line's settings
// kept; false when the driver refuses the whole request. What it runs may
// still differ: read it back.
bool WriteFraming(int fd, const LineFraming& want);

#endif
