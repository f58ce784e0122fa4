// The kernel's termios2 alone: <termios.h> must not be included here.
#include "line/LineTermios.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "SerialSettings.h"

namespace {

// Pairs a speed in bits per second with its termios constant; RateFlag and RateOf search the table
// in opposite directions.
struct Rate {
    std::uint32_t speed;
    tcflag_t constant;
};

// A rate with a constant of its own is set by it, so that a program that
// reads the line through <termios.h> sees the rate; any other by BOTHER.
const Rate RATES[] = {
    {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200}, {300, B300},
    {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800}, {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
    {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// 115200 gives B115200, while 250000 is not in the table and gives BOTHER, which tells the kernel
// to take the number from the speed fields.
tcflag_t RateFlag(std::uint32_t speed)
{
    for (const Rate& r : RATES) {
        if (r.speed == speed)
            return r.constant;
    }
    return BOTHER;
}

// A size other than 5, 6 or 7 becomes 8; SizeOf reads back the same way.
tcflag_t SizeFlag(int bits)
{
    switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

int SizeOf(tcflag_t cflag)
{
    switch (cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
    }
}

// CMSPAR turns odd and even into the fixed mark and space parities, so all three bits are needed
// to find the letter.
char ParityOf(tcflag_t cflag)
{
    return tq::ParityOfBits((cflag & PARENB) != 0, (cflag & PARODD) != 0, (cflag & CMSPAR) != 0).letter;
}

tcflag_t ParityFlags(char parity)
{
    const tq::ParityRow* row = tq::ParityOfLetter(parity);
    // An unknown letter is treated like no parity.
    if (row == nullptr || !row->enabled)
        return 0;
    return PARENB | (row->odd ? PARODD : 0) | (row->stick ? CMSPAR : 0);
}

// Returns 0 for a constant the table lacks, BOTHER included, since the flags alone do not hold
// such a rate.
std::uint32_t RateOf(tcflag_t cflag)
{
    for (const Rate& r : RATES) {
        if (r.constant == (cflag & CBAUD))
            return r.speed;
    }
    return 0;
}

// termios2, or where it is missing (an emulator that does not translate
// it) the old record, which has the rates with constants only.
bool Get(int fd, termios2* tio)
{
    if (ioctl(fd, TCGETS2, tio) == 0)
        return true;
    termios old;
    if (ioctl(fd, TCGETS, &old) != 0)
        return false;
    *tio = termios2{};
    tio->c_iflag = old.c_iflag;
    tio->c_oflag = old.c_oflag;
    tio->c_cflag = old.c_cflag;
    tio->c_lflag = old.c_lflag;
    tio->c_line = old.c_line;
    // The two arrays may differ in length, so the shorter one sets the limit.
    for (unsigned i = 0; i < sizeof old.c_cc && i < sizeof tio->c_cc; ++i)
        tio->c_cc[i] = old.c_cc[i];
    // The old record has no speed fields here; the number is worked out from the rate constant.
    tio->c_ispeed = tio->c_ospeed = RateOf(old.c_cflag);
    return true;
}

bool Set(int fd, const termios2& tio)
{
    if (ioctl(fd, TCSETS2, &tio) == 0)
        return true;
    // The old record cannot carry a free rate, so failing is better than setting a wrong speed.
    if ((tio.c_cflag & CBAUD) == BOTHER)
        return false;
    termios old;
    if (ioctl(fd, TCGETS, &old) != 0)
        return false;
    // Only the two flag words that WriteFraming changes are copied; the rest stays as just read
    // from the line.
    old.c_iflag = tio.c_iflag;
    old.c_cflag = tio.c_cflag;
    return ioctl(fd, TCSETS, &old) == 0;
}

}  // namespace

LineFraming FramingOfFlags(const LineFlags& flags)
{
    LineFraming out;
    out.speed = flags.speed;
    out.parity = ParityOf(flags.cflag);
    out.dataBits = SizeOf(flags.cflag);
    // The same bit means one and a half stop bits at 5 data bits and two at larger sizes, so the
    // data bits must be known first.
    if (flags.cflag & CSTOPB)
        out.stopBits = out.dataBits == 5 ? STOP_BITS_1_5 : 2;
    else
        out.stopBits = 1;
    // Hardware flow control wins when both kinds are set; IXON or IXOFF alone is enough to count
    // as XON/XOFF.
    if (flags.cflag & CRTSCTS)
        out.flow = LineFlow::RtsCts;
    else if (flags.iflag & (IXON | IXOFF))
        out.flow = LineFlow::XonXoff;
    else
        out.flow = LineFlow::None;
    return out;
}

// Replaces only the framing bits and returns the others as they came. For example 250000, 7 data
// bits, even parity and 2 stop bits adds BOTHER, CS7, PARENB and CSTOPB, with the number itself in
// speed.
LineFlags FlagsOfFraming(LineFlags flags, const LineFraming& want)
{
    // The input rate follows the output rate (CIBAUD 0).
    flags.cflag &= ~(CBAUD | (CBAUD << IBSHIFT) | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    flags.cflag |= RateFlag(want.speed) | SizeFlag(want.dataBits) | ParityFlags(want.parity);
    if (want.stopBits == 2 || want.stopBits == STOP_BITS_1_5)
        flags.cflag |= CSTOPB;
    if (want.flow == LineFlow::RtsCts)
        flags.cflag |= CRTSCTS;
    // IXANY is cleared as well, since it would let any received character restart stopped output.
    flags.iflag &= ~(IXON | IXOFF | IXANY);
    if (want.flow == LineFlow::XonXoff)
        flags.iflag |= IXON | IXOFF;
    flags.speed = want.speed;
    return flags;
}

bool ReadFraming(int fd, LineFraming* out)
{
    termios2 tio;
    // On failure *out is left untouched; CLineSettings::Runs relies on this to keep the framing it
    // filled in beforehand.
    if (!Get(fd, &tio))
        return false;
    *out = FramingOfFlags({tio.c_cflag, tio.c_iflag, tio.c_ospeed});
    return true;
}

bool WriteFraming(int fd, const LineFraming& want)
{
    // The current record is read first so that local modes, output modes and control characters
    // survive the change.
    termios2 tio;
    if (!Get(fd, &tio))
        return false;
    const LineFlags flags = FlagsOfFraming({tio.c_cflag, tio.c_iflag, tio.c_ospeed}, want);
    tio.c_cflag = flags.cflag;
    tio.c_iflag = flags.iflag;
    // Both speeds are set alike, as BOTHER makes the kernel read the number from here. True means
    // only that the request was accepted; the caller reads back what runs.
    tio.c_ispeed = tio.c_ospeed = flags.speed;
    return Set(fd, tio);
}
