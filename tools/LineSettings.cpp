/*
 * Lets a remote client change a serial line by reopening it with a new definition. The constructor
 * splits the current definition into fields; each setter swaps one field and passes the full set
 * to Try, which adopts it only if the reopened line runs the requested speed. Setters return the
 * value in force after the attempt, so a refused request is answered with the old setting. Modem
 * lines, break and single-queue purges act on the open descriptor and need no reopening. The
 * descriptor is fetched from the device at each use, as a reopen may change it.
 */
#include "LineSettings.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// A speed_t constant is a platform code rather than a rate, so it has to be looked up.
struct Speed {
    speed_t constant;
    long value;
};

// What the line's termios says, back in bits per second.
const Speed SPEEDS[] = {
    {B50, 50}, {B75, 75}, {B110, 110}, {B134, 134}, {B150, 150}, {B200, 200}, {B300, 300},
    {B600, 600}, {B1200, 1200}, {B1800, 1800}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600},
    {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
    {B460800, 460800}, {B921600, 921600},
};

char ParityLetter(unsigned char code)
{
    switch (code) {
    case 2: return 'O';
    case 3: return 'E';
    case 4: return 'M';
    case 5: return 'S';
    default: return 'N';
    }
}

// Mark and space reach the line as no parity.
unsigned char ParityCode(char letter)
{
    switch (letter) {
    case 'O': return 2;
    case 'E': return 3;
    default: return 1;
    }
}

// Splits "a,b,c" at commas.
std::string Field(const std::string& text, int index)
{
    // For "9600,E,7,2" and index 1, start moves to 5 and the next comma is at 6, giving "E". A
    // missing field gives "". For the last field no comma is found, and substr cuts the oversized
    // length at the end of the text.
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) {
        start = text.find(',', start);
        if (start == std::string::npos)
            return "";
        ++start;
    }
    return text.substr(start, text.find(',', start) - start);
}

}  // namespace

CLineSettings::CLineSettings(ISerBase* dev, const std::string& def, Reopen reopen)
    : m_def(def), m_dev(dev), m_reopen(std::move(reopen))
{
    // Missing or empty fields keep the member defaults, so a bare node name stands for 9600,N,8,1.
    const std::size_t colon = def.find(':');
    m_node = def.substr(0, colon);
    const std::string settings = colon == std::string::npos ? "" : def.substr(colon + 1);
    const std::string speed = Field(settings, 0);
    const std::string parity = Field(settings, 1);
    const std::string data = Field(settings, 2);
    const std::string stop = Field(settings, 3);
    if (!speed.empty())
        m_speed = std::atol(speed.c_str());
    // Parity is kept in upper case, because ParityCode matches capitals only.
    if (!parity.empty())
        m_parity = static_cast<char>(parity[0] >= 'a' ? parity[0] - 'a' + 'A' : parity[0]);
    if (!data.empty())
        m_data = std::atoi(data.c_str());
    if (!stop.empty())
        m_stop = stop;
}

std::string CLineSettings::Compose(long speed, char parity, int data, const char* stop) const
{
    return m_node + ":" + std::to_string(speed) + "," + parity + "," + std::to_string(data) + "," + stop;
}

bool CLineSettings::Try(long speed, char parity, int data, const char* stop)
{
    const std::string def = Compose(speed, parity, data, stop);
    // The module maps a speed it lacks to another: the line tells.
    if (m_reopen(def) && LineSpeed() == speed) {
        m_def = def;
        m_speed = speed;
        m_parity = parity;
        m_data = data;
        m_stop = stop;
        return true;
    }
    // The members still describe the previous settings here, as they are assigned only on success,
    // so m_def is the definition to go back to.
    m_reopen(m_def);
    return false;
}

long CLineSettings::LineSpeed() const
{
    termios tio;
    if (tcgetattr(m_dev->GetHandle(), &tio) != 0)
        return m_speed;
    const speed_t constant = cfgetospeed(&tio);
    for (const Speed& s : SPEEDS) {
        if (s.constant == constant)
            return s.value;
    }
    // An unreadable line or a speed outside the table yields the last accepted speed. In Try, a
    // new speed that cannot be confirmed therefore differs from the result and is rolled back.
    return m_speed;
}

bool CLineSettings::TwoStopBits() const
{
    termios tio;
    if (tcgetattr(m_dev->GetHandle(), &tio) != 0)
        return m_stop == "2";
    return (tio.c_cflag & CSTOPB) != 0;
}

std::uint32_t CLineSettings::SetBaud(std::uint32_t baud)
{
    // Zero changes nothing and just reads the speed. The upper bound keeps the value within a
    // 32-bit long. A speed the line already runs causes no reopening, which would interrupt
    // traffic.
    if (baud != 0 && baud <= 0x7FFFFFFF && static_cast<long>(baud) != LineSpeed())
        Try(static_cast<long>(baud), m_parity, m_data, m_stop.c_str());
    return static_cast<std::uint32_t>(LineSpeed());
}

unsigned char CLineSettings::SetDataSize(unsigned char size)
{
    // Sizes outside 5 to 8 leave the line alone and return the current size.
    if (size >= 5 && size <= 8 && size != m_data)
        Try(m_speed, m_parity, size, m_stop.c_str());
    return static_cast<unsigned char>(m_data);
}

unsigned char CLineSettings::SetParity(unsigned char parity)
{
    if (parity >= 1 && parity <= 5) {
        const char letter = ParityLetter(parity);
        // Codes are compared, not letters: mark (4) on a line without parity is 1 against 1, so
        // nothing is reopened. On an even line it is 1 against 3, so the line is reopened with 'M'
        // and the answer is 1.
        if (ParityCode(letter) != ParityCode(m_parity))
            Try(m_speed, letter, m_data, m_stop.c_str());
    }
    return ParityCode(m_parity);
}

// One and a half stop bits reach the line as one.
unsigned char CLineSettings::SetStopSize(unsigned char stop)
{
    // The comparison is with the line's own CSTOPB flag, so a request for what it already runs
    // does not reopen it.
    if ((stop == 1 || stop == 2) && (stop == 2) != TwoStopBits())
        Try(m_speed, m_parity, m_data, stop == 2 ? "2" : "1");
    return TwoStopBits() ? 2 : 1;
}

bool CLineSettings::SetModemLine(bool dtr, bool on)
{
    (dtr ? m_dtr : m_rts) = on;
    // The request is remembered before the ioctl, so ModemLine can report it even when the line
    // has no such signals. TIOCMBIS and TIOCMBIC touch only the given bit, leaving the other
    // signal as it was.
    int bit = dtr ? TIOCM_DTR : TIOCM_RTS;
    return ioctl(m_dev->GetHandle(), on ? TIOCMBIS : TIOCMBIC, &bit) == 0;
}

// A line without modem lines (a pseudo-terminal) keeps what was asked.
bool CLineSettings::ModemLine(bool dtr)
{
    int bits = 0;
    if (ioctl(m_dev->GetHandle(), TIOCMGET, &bits) != 0)
        return dtr ? m_dtr : m_rts;
    return (bits & (dtr ? TIOCM_DTR : TIOCM_RTS)) != 0;
}

void CLineSettings::SetBreak(bool on)
{
    // The break lasts until a call with false ends it.
    ioctl(m_dev->GetHandle(), on ? TIOCSBRK : TIOCCBRK);
}

// The module discards both queues; one alone only through the descriptor.
void CLineSettings::Purge(unsigned char which)
{
    // 3 clears both queues, 1 the input, and any other value the output.
    if (which == 3)
        m_dev->Purge();
    else
        tcflush(m_dev->GetHandle(), which == 1 ? TCIFLUSH : TCOFLUSH);
}

unsigned char CLineSettings::ModemState()
{
    int bits = 0;
    if (ioctl(m_dev->GetHandle(), TIOCMGET, &bits) != 0)
        return 0;
    // Only the upper four bits are filled, with the present levels: CTS and CD together give 0x90.
    // A line that cannot report its signals gives 0.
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
