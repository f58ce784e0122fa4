/*
 * Applies framing, flow control and modem lines to a serial line that is already open, and reports
 * what the line really runs. The Set methods read the current framing with Runs, alter one field
 * and pass it to Change, which writes it, reads it back and restores the former framing if the two
 * differ. SetUpOpened must come first, as it supplies the descriptor and, at the first success,
 * records the resting state that Rest returns to. m_want carries the last accepted framing across
 * a reconnection and fills in what a pseudo-terminal does not report.
 */
#include "line/LineSettings.h"

#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include "FileStat.h"
#include "SerialSettings.h"

namespace {

// The module holds a speed as an int.
const std::uint32_t MAX_SPEED = 0x7FFFFFFF;

// Decides by the major number of the character device, so it holds whatever path the line was
// opened by.
bool IsPseudoTerminal(int fd)
{
    compat::FileStat st;
    return compat::StatFd(fd, &st) == 0 && S_ISCHR(st.st_mode) && tq::IsPseudoTerminalMajor(major(st.st_rdev));
}

// The framing `def` names, which the tool then sets on the line the module
// opened (the module runs mark and space as none, one and a half stop bits
// as one).
LineFraming FramingOfDef(const std::string& def, LineFlow flow)
{
    const tq::SerialSettings s = tq::SerialSettingsOf(def.c_str());
    const tq::SerialFraming named = tq::SerialFramingOf(s);
    LineFraming f;
    // A missing or unusable speed becomes the fallback, so the framing never asks for speed 0,
    // which Runs uses as its mark for a failed read.
    f.speed = s.speed > 0 ? static_cast<std::uint32_t>(s.speed) : tq::FALLBACK_LINE_SPEED;
    f.parity = named.parity;
    f.dataBits = named.dataBits;
    f.stopBits = named.stopBits == tq::SERIAL_STOP_2 ? 2 : named.stopBits == tq::SERIAL_STOP_1_5 ? STOP_BITS_1_5 : 1;
    f.flow = flow;
    return f;
}

// RFC 2217's parity code for a letter, none's for another.
unsigned char CodeOfParity(char letter)
{
    const tq::ParityRow* row = tq::ParityOfLetter(letter);
    return row != nullptr ? row->rfc2217 : tq::PARITIES[0].rfc2217;
}

unsigned char CodeOfFlow(LineFlow flow)
{
    switch (flow) {
    case LineFlow::XonXoff: return rfc2217::FLOW_XONXOFF;
    case LineFlow::RtsCts: return rfc2217::FLOW_HARDWARE;
    default: return rfc2217::FLOW_NONE;
    }
}

const char* FlowName(LineFlow flow)
{
    switch (flow) {
    case LineFlow::XonXoff: return "XON/XOFF flow control";
    case LineFlow::RtsCts: return "RTS/CTS flow control";
    default: return "no flow control";
    }
}

}  // namespace

std::string DescribeFraming(const LineFraming& f)
{
    // One and a half stop bits are stored as the code 3, which must not be printed as a count.
    const std::string stop = f.stopBits == STOP_BITS_1_5 ? "1.5" : std::to_string(f.stopBits);
    return std::to_string(f.speed) + "," + f.parity + "," + std::to_string(f.dataBits) + "," + stop + ", " +
           FlowName(f.flow);
}

std::string CLineSettings::Describe() const
{
    return DescribeFraming(Runs());
}

// The flow control from WantFlow counts at the first opening only; later ones reuse m_want,
// including what a client has changed since.
bool CLineSettings::SetUpOpened(int fd, const std::string& def, std::string* problem)
{
    m_fd = fd;
    m_pty = IsPseudoTerminal(fd);
    // A line that came back runs what it ran before it was lost.
    const LineFraming want = m_known ? m_want : FramingOfDef(def, m_flow);
    // Set ahead of Change, whose Runs takes a pseudo-terminal's parity and data bits from m_want.
    m_want = want;
    m_known = true;
    const LineFraming got = Change(want);
    if (got == want) {
        if (m_lowerDtr)
            SetModemLine(true, false);
        if (m_lowerRts)
            SetModemLine(false, false);
        // Recorded once, after the lines were lowered, so that a lowered DTR or RTS is part of the
        // resting state and later changes cannot shift it.
        if (!m_restKnown) {
            m_rest = want;
            m_restDtr = ModemLine(true);
            m_restRts = ModemLine(false);
            m_restKnown = true;
        }
        return true;
    }
    *problem = "runs " + DescribeFraming(got) + ", not " + DescribeFraming(want);
    return false;
}

LineFraming CLineSettings::Runs() const
{
    LineFraming f = m_want;
    if (m_fd < 0)
        return m_want;
    if (!ReadFraming(m_fd, &f))
        f.speed = 0;  // nothing read: not what was asked
    // A pseudo-terminal keeps CSTOPB but not the size that makes it one
    // and a half.
    if (m_pty) {
        // Taken from what was asked, since the terminal's own values would make each request for 7
        // data bits or parity look refused.
        f.parity = m_want.parity;
        f.dataBits = m_want.dataBits;
        if (f.stopBits == 2 && m_want.stopBits == STOP_BITS_1_5)
            f.stopBits = STOP_BITS_1_5;
    }
    return f;
}

LineFraming CLineSettings::Change(const LineFraming& want)
{
    const LineFraming before = Runs();
    if (m_fd < 0 || before == want)
        return before;
    // Has to precede the read-back, because Runs consults m_want; for the same reason it is put
    // back before the last Runs below.
    m_want = want;
    if (WriteFraming(m_fd, want)) {
        // A driver may accept the call and still run something else, so a successful write is not
        // taken as proof.
        const LineFraming got = Runs();
        if (got == want)
            return got;
    }
    m_want = before;
    WriteFraming(m_fd, before);
    return Runs();
}

std::uint32_t CLineSettings::SetBaud(std::uint32_t baud)
{
    LineFraming f = Runs();
    // Speed 0 or one beyond an int changes nothing and just reports. A refused rate does the same:
    // a line at 9600 that cannot run the rate asked answers 9600.
    if (baud != 0 && baud <= MAX_SPEED) {
        f.speed = baud;
        f = Change(f);
    }
    return f.speed;
}

unsigned char CLineSettings::SetDataSize(unsigned char size)
{
    LineFraming f = Runs();
    if (tq::IsSerialDataBits(size)) {
        f.dataBits = size;
        f = Change(f);
    }
    return static_cast<unsigned char>(f.dataBits);
}

unsigned char CLineSettings::SetParity(unsigned char parity)
{
    LineFraming f = Runs();
    if (const tq::ParityRow* row = tq::ParityOfRfc2217(parity)) {
        f.parity = row->letter;
        f = Change(f);
    }
    return CodeOfParity(f.parity);
}

// RFC 2217's stop sizes are ours: 1 one, 2 two, 3 one and a half.
unsigned char CLineSettings::SetStopSize(unsigned char stop)
{
    LineFraming f = Runs();
    // One and a half needs 5 data bits on a real line: with 8 it reads back as 2, so Change undoes
    // it and the former size is returned.
    if (stop == 1 || stop == 2 || stop == STOP_BITS_1_5) {
        f.stopBits = stop;
        f = Change(f);
    }
    return static_cast<unsigned char>(f.stopBits);
}

unsigned char CLineSettings::SetFlow(unsigned char flow)
{
    LineFraming f = Runs();
    // A code outside this range leaves the line alone and returns the flow control in force.
    if (flow >= rfc2217::FLOW_NONE && flow <= rfc2217::FLOW_HARDWARE) {
        f.flow = flow == rfc2217::FLOW_HARDWARE ? LineFlow::RtsCts
                 : flow == rfc2217::FLOW_XONXOFF ? LineFlow::XonXoff
                                                 : LineFlow::None;
        f = Change(f);
    }
    return CodeOfFlow(f.flow);
}

// The wish is stored even with the line closed or the ioctl refused, as ModemLine falls back on
// it. Setting or clearing one bit leaves the other modem line untouched.
bool CLineSettings::SetModemLine(bool dtr, bool on)
{
    (dtr ? m_dtr : m_rts) = on;
    int bit = dtr ? TIOCM_DTR : TIOCM_RTS;
    return m_fd >= 0 && ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0;
}

// A line without modem lines (a pseudo-terminal) keeps what was asked.
bool CLineSettings::ModemLine(bool dtr)
{
    int bits = 0;
    if (m_fd < 0 || ioctl(m_fd, TIOCMGET, &bits) != 0)
        return dtr ? m_dtr : m_rts;
    return (bits & (dtr ? TIOCM_DTR : TIOCM_RTS)) != 0;
}

void CLineSettings::SetBreak(bool on)
{
    m_break = on;
    if (m_fd >= 0)
        ioctl(m_fd, on ? TIOCSBRK : TIOCCBRK);
}

bool CLineSettings::Rest(std::string* runs)
{
    if (m_fd < 0 || !m_restKnown)
        return false;
    bool changed = false;
    if (m_break) {
        SetBreak(false);
        changed = true;
    }
    // Framing goes before the modem lines: RTS can be set by hand only once RTS/CTS has been given
    // up.
    if (Runs() != m_rest) {
        Change(m_rest);
        changed = true;
    }
    // Under RTS/CTS the driver owns RTS.
    const bool modem[2][2] = {{true, m_restDtr}, {false, m_restRts}};
    for (const auto& line : modem) {
        const bool dtr = line[0];
        if ((dtr || m_rest.flow != LineFlow::RtsCts) && ModemLine(dtr) != line[1]) {
            SetModemLine(dtr, line[1]);
            changed = true;
        }
    }
    *runs = Describe();
    return changed;
}

void CLineSettings::Purge(unsigned char which)
{
    // 1 drops bytes received but not yet read, 2 drops bytes written but not yet sent, and another
    // value drops both.
    if (m_fd >= 0)
        tcflush(m_fd, which == 1 ? TCIFLUSH : which == 2 ? TCOFLUSH : TCIOFLUSH);
}

unsigned char CLineSettings::ModemState()
{
    int bits = 0;
    if (m_fd < 0 || ioctl(m_fd, TIOCMGET, &bits) != 0)
        return 0;
    // RFC 2217's layout: the upper four bits are the line states, so CTS and DSR together give
    // 0x30. The lower four, which mark changes, stay 0.
    unsigned char state = 0;
    if (bits & TIOCM_CTS)
        state |= 0x10;
    if (bits & TIOCM_DSR)
        state |= 0x20;
    if (bits & TIOCM_RI)
        state |= 0x40;
    if (bits & TIOCM_CD)
        state |= 0x80;
    return state;
}
