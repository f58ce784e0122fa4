#ifndef TQSER_TOOL_LINETERMIOS_H
#define TQSER_TOOL_LINETERMIOS_H

#include <cstdint>

// The settings of an open serial line, read and written through the
// kernel's termios2 (any rate in bits per second, not only the constants
// of <termios.h>). Kept apart: the kernel's record clashes with the C
// library's, so no other file includes both.

enum class LineFlow { None, RtsCts, XonXoff };

struct LineFraming {
    std::uint32_t speed = 9600;
    char parity = 'N';  // N, O, E, M or S
    int dataBits = 8;   // 5 to 8
    int stopBits = 1;   // 1 or 2
    LineFlow flow = LineFlow::None;

    bool operator==(const LineFraming& o) const
    {
        return speed == o.speed && parity == o.parity && dataBits == o.dataBits && stopBits == o.stopBits &&
               flow == o.flow;
    }
    bool operator!=(const LineFraming& o) const { return !(*this == o); }
};

// What the line runs now; false when `fd` is no terminal.
bool ReadFraming(int fd, LineFraming* out);
// Sets `want` at once (no drain, no flush), the rest of the line's settings
// kept; false when the driver refuses the whole request. What it runs may
// still differ: read it back.
bool WriteFraming(int fd, const LineFraming& want);

#endif
