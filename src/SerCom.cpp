#include "SerCom.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "DescriptorDevice.h"
#include "SerPath.h"
#include "SysUtil.h"

namespace {

// Device majors of pseudo-terminal slaves: the Unix 98 range and the old
// BSD-style slaves.
const unsigned int UNIX98_PTY_SLAVE_FIRST = 136;
const unsigned int UNIX98_PTY_SLAVE_LAST = 143;
const unsigned int BSD_PTY_SLAVE = 3;

// Longest field text read as a number; the same bound as a name.
const std::size_t FIELD_CHARS = 15;

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive; `prefix` is in lower case. Stops at the end of `text`.
bool StartsWith(const char* text, const char* prefix)
{
    for (; *prefix; ++text, ++prefix) {
        if (Lower(*text) != *prefix)
            return false;
    }
    return true;
}

// The family after "tty": ttyXRUSB, ttyEXA and ttySBC are RS-485 lines;
// ttyUSB, ttyFT, ttyEC and ttyACM are USB adapters.
int TtyKind(const char* rest)
{
    switch (Lower(rest[0])) {
    case 'x': return StartsWith(rest + 1, "rusb") ? SER_KIND_COM485 : SER_KIND_COM;
    case 'e':
        if (StartsWith(rest + 1, "xa"))
            return SER_KIND_COM485;
        return StartsWith(rest + 1, "c") ? SER_KIND_COMUSB : SER_KIND_COM;
    case 's': return StartsWith(rest + 1, "bc") ? SER_KIND_COM485 : SER_KIND_COM;
    case 'u': return StartsWith(rest + 1, "sb") ? SER_KIND_COMUSB : SER_KIND_COM;
    case 'f': return StartsWith(rest + 1, "t") ? SER_KIND_COMUSB : SER_KIND_COM;
    case 'a': return StartsWith(rest + 1, "cm") ? SER_KIND_COMUSB : SER_KIND_COM;
    default: return SER_KIND_COM;
    }
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsSeparator(char c)
{
    return c == ':' || c == ',';
}

// The one digit in front of a ":" is the port; digits before it belong to
// the name (ttyS12:... is the name ttyS1 and the port 2).
bool IsPortDigit(const char* def, std::size_t p, std::size_t n)
{
    return IsDigit(def[p]) && p + 1 < n && def[p + 1] == ':';
}

// A field runs up to its separator, or includes the last character.
int FieldLength(std::size_t start, std::size_t p, std::size_t n)
{
    return static_cast<int>(p - start + (p == n - 1 ? 1 : 0));
}

std::size_t NumberChars(int len)
{
    return static_cast<std::size_t>(len) < FIELD_CHARS ? static_cast<std::size_t>(len) : FIELD_CHARS;
}

bool FieldIs(const char* text, int len, const char* word)
{
    return std::strlen(word) == static_cast<std::size_t>(len) && std::strncmp(text, word, len) == 0;
}

int ParityCode(char c)
{
    switch (c) {
    case 'O': case 'o': return CSerCom::PARITY_ODD;
    case 'E': case 'e': return CSerCom::PARITY_EVEN;
    case 'M': case 'm': return CSerCom::PARITY_MARK;
    case 'S': case 's': return CSerCom::PARITY_SPACE;
    default: return CSerCom::PARITY_NONE;
    }
}

char NoteParity(int code)
{
    switch (code) {
    case CSerCom::PARITY_ODD: return 'O';
    case CSerCom::PARITY_EVEN: return 'e';
    case CSerCom::PARITY_MARK: return 'm';
    case CSerCom::PARITY_SPACE: return 's';
    default: return 'n';
    }
}

const char* NoteStopBits(int code)
{
    return code == CSerCom::STOP_BITS_1_5 ? "1.5" : code == CSerCom::STOP_BITS_2 ? "2" : "1";
}

speed_t SpeedConstant(int baud)
{
    switch (baud) {
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B115200;
    }
}

tcflag_t CharSize(int bits)
{
    switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

void ApplyParity(termios& tio, char letter)
{
    switch (letter) {
    // CMSPAR left on by another program would turn odd and even into mark
    // and space parity.
    case 'O': case 'o':
        tio.c_cflag |= PARENB | PARODD;
        tio.c_cflag &= ~CMSPAR;
        tio.c_iflag |= INPCK;
        break;
    case 'E': case 'e':
        tio.c_cflag |= PARENB;
        tio.c_cflag &= ~(PARODD | CMSPAR);
        tio.c_iflag |= INPCK;
        break;
    case 'S': case 's':
        tio.c_cflag &= ~(PARENB | CSTOPB);
        tio.c_iflag |= INPCK;
        break;
    default:
        tio.c_cflag &= ~PARENB;
        tio.c_iflag &= ~INPCK;
        break;
    }
}

void ApplyFlow(termios& tio, char letter)
{
    switch (letter) {
    case 'H': case 'h':
        tio.c_cflag |= CRTSCTS;
        tio.c_iflag &= ~(IXON | IXOFF | IXANY);
        break;
    case 'S': case 's':
        tio.c_cflag &= ~CRTSCTS;
        tio.c_iflag |= IXON | IXOFF | IXANY;
        break;
    default:
        tio.c_cflag &= ~CRTSCTS;
        tio.c_iflag &= ~(IXON | IXOFF | IXANY);
        // Raw bytes: no line editing, echo, signals or CR/LF translation,
        // and nothing an earlier program left on that changes, adds or
        // drops bytes: stripping bit 7, marking parity errors with 0xFF 0x00,
        // lower-casing, a literal-next key, a break that flushes the queues.
        tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG | IEXTEN);
        tio.c_iflag &= ~(INLCR | IGNCR | ICRNL | ISTRIP | PARMRK | IUCLC | BRKINT);
        tio.c_oflag &= ~(ONLCR | OCRNL);
        break;
    }
}

// A ".." component would lead out of /dev ("../var/q1" opens /dev/../var/q1).
bool ClimbsOut(const char* name)
{
    for (const char* part = name;;) {
        const char* slash = std::strchr(part, '/');
        const std::size_t len = slash ? static_cast<std::size_t>(slash - part) : std::strlen(part);
        if (len == 2 && part[0] == '.' && part[1] == '.')
            return true;
        if (!slash)
            return false;
        part = slash + 1;
    }
}

// A pseudo-terminal carries bytes without framing and forces CS8 without
// parity whatever it is told; told by its slave majors, not by its name.
bool IsPseudoTerminal(int fd)
{
    // On 32-bit ARM the C library's fstat is a GLIBC_2.33 symbol, which
    // older loaders refuse: ask the kernel for the 64-bit record instead.
#if defined(__arm__) && defined(SYS_fstat64)
    struct stat64 st;
    if (syscall(SYS_fstat64, fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
#else
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
#endif
    const unsigned int m = major(st.st_rdev);
    return (m >= UNIX98_PTY_SLAVE_FIRST && m <= UNIX98_PTY_SLAVE_LAST) || m == BSD_PTY_SLAVE;
}

// Speed, size, parity and stop bits as the driver now runs them.
bool LineHolds(int fd, const termios& asked)
{
    termios got;
    if (tcgetattr(fd, &got) != 0)
        return false;
    tcflag_t framing = CSIZE | PARENB | CSTOPB;
    if (asked.c_cflag & PARENB)
        framing |= PARODD;
    if (cfgetospeed(&got) != cfgetospeed(&asked))
        return false;
    // An input speed of 0 means "as the output".
    if (cfgetispeed(&got) != B0 && cfgetispeed(&got) != cfgetispeed(&asked))
        return false;
    return (got.c_cflag & framing) == (asked.c_cflag & framing);
}

}  // namespace

CSerCom::CSerCom(int port) : CSerBase(port)
{
    InitCom();
}

// The note of the defaults is built only when no definition replaces it.
CSerCom::CSerCom(const char* def) : CSerBase(def)
{
    InitDefaults();
    if (def && *def)
        UpdParams(def);
    else
        UpdNote();
}

// Destroying a device never closes it; the host closes what it opened.
CSerCom::~CSerCom() = default;

void CSerCom::InitCom()
{
    InitDefaults();
    UpdNote();
}

void CSerCom::InitDefaults()
{
    std::strcpy(m_szName, "COM");
    m_nKind = SER_KIND_COM;
    m_nBaud = 9600;
    m_nParity = PARITY_NONE;
    m_nDataBits = 8;
    m_nStopBits = STOP_BITS_1_5;
    m_hCom = -1;
    m_bWait = false;
    m_bNameCut = false;
}

// By the first letter, then fixed prefixes: ESL and RS485 are RS-485
// lines, and the tty families of TtyKind.
int CSerCom::GetDefKind(const char* name)
{
    switch (Lower(name[0])) {
    case 'e': return StartsWith(name + 1, "sl") ? SER_KIND_COM485 : SER_KIND_COM;
    case 'r': return StartsWith(name + 1, "s485") ? SER_KIND_COM485 : SER_KIND_COM;
    case 't': return StartsWith(name + 1, "ty") ? TtyKind(name + 3) : SER_KIND_COM;
    default: return SER_KIND_COM;
    }
}

// One pass, the same rule as UpdParams: the first port digit gives the
// family of the whole name and the port; a separator or the end before any
// gives the number in front of it, without a family.
int CSerCom::GetDefType(const char* def)
{
    if (!def || !*def)
        return 0;
    for (std::size_t p = 0;; ++p) {
        const char c = def[p];
        const char next = def[p + 1];
        if (IsDigit(c) && next == ':')
            return tq::AddWrap(GetDefKind(def), c - '0');
        if (IsSeparator(c) || next == '\0')
            return tq::ReadInt(def, NumberChars(static_cast<int>(p + (next == '\0' ? 1 : 0))));
    }
}

void CSerCom::UpdParams(const char* def)
{
    if (!def || !*def)
        return;
    // Stored once, after the walk: a thread that looks the device up
    // meanwhile must never see a family that the definition does not give.
    int kind = SER_KIND_COM;
    const std::size_t n = std::strlen(def);
    int field = 0;
    std::size_t start = 0;
    for (std::size_t p = 0; p < n; ++p) {
        if (field == 0 && IsPortDigit(def, p, n)) {
            kind = GetDefKind(def);
            m_bNameCut = p >= NAME_SIZE;
            std::size_t len = m_bNameCut ? NAME_SIZE - 1 : p;
            std::memcpy(m_szName, def, len);
            m_szName[len] = '\0';
            start = p;
            field = 1;
        }
        if (IsSeparator(def[p]) || p == n - 1) {
            ApplyField(field, def + start, FieldLength(start, p, n));
            ++field;
            start = p + 1;
        }
    }
    m_nKind = kind;
    UpdNote();
}

void CSerCom::ApplyField(int field, const char* text, int len)
{
    int value = 0;
    switch (field) {
    case 1:
        m_nPort = tq::ReadInt(text, NumberChars(len));
        break;
    case 2:
        if (tq::ScanInt(text, NumberChars(len), &value))
            m_nBaud = value;
        break;
    case 3:
        m_nParity = len > 0 ? ParityCode(text[0]) : PARITY_NONE;
        break;
    case 4:
        if (tq::ScanInt(text, NumberChars(len), &value))
            m_nDataBits = value;
        break;
    case 5:
        if (FieldIs(text, len, "1"))
            m_nStopBits = STOP_BITS_1;
        else if (FieldIs(text, len, "1.5"))
            m_nStopBits = STOP_BITS_1_5;
        else if (FieldIs(text, len, "2"))
            m_nStopBits = STOP_BITS_2;
        break;
    default:
        break;
    }
}

void CSerCom::UpdNote()
{
    tq::CNoteText note;
    note.Add(m_szName).AddInt(m_nPort).Add(':').AddInt(m_nBaud).Add(',').Add(NoteParity(m_nParity)).Add(',');
    note.AddInt(m_nDataBits).Add(',').Add(NoteStopBits(m_nStopBits));
    note.StoreIn(&m_strNote);
}

int CSerCom::SetBaud(int baud)
{
    m_nBaud = baud;
    return 1;
}

int CSerCom::Open(const char* def)
{
    UpdParams(def);
    // Reopening must not leave the earlier descriptor without an owner.
    Close();
    if (m_bNameCut || ClimbsOut(m_szName))
        return 0;

    const std::string path = tq::SerNodePath(m_szName, m_nPort);
    const char parity = m_nParity == PARITY_ODD ? 'O' : m_nParity == PARITY_EVEN ? 'E' : 'N';

    // O_NOCTTY: a serial line must never become the host's controlling
    // terminal. O_NONBLOCK: do not wait for carrier while opening.
    // O_CLOEXEC: programs the host starts do not inherit the line.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        m_hCom = -1;
        return 0;
    }
    m_hCom = fd;
    // Back to blocking I/O; close-on-exec is a descriptor flag and stays.
    fcntl(fd, F_SETFL, 0);
    if (set_opt(fd, m_nBaud, m_nDataBits, parity, m_nStopBits, 'N') < 0) {
        close(fd);
        m_hCom = -1;
        return 0;
    }
    return 1;
}

int CSerCom::set_opt(int fd, int nSpeed, int nBits, char nEvent, int nStop, char nFlow)
{
    termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return -1;
    tcflush(fd, TCIOFLUSH);

    tio.c_cflag |= CLOCAL | CREAD;
    const speed_t speed = SpeedConstant(nSpeed);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);

    tio.c_cflag &= ~CSIZE;
    tio.c_cflag |= CharSize(nBits);
    ApplyParity(tio, nEvent);
    // After the parity: the stop-bits code decides CSTOPB even for "S".
    if (nStop == STOP_BITS_2)
        tio.c_cflag |= CSTOPB;
    else
        tio.c_cflag &= ~CSTOPB;
    ApplyFlow(tio, nFlow);
    tio.c_oflag &= ~OPOST;

    // read() returns what has arrived, waiting at most 0.2 s for a first byte.
    tio.c_cc[VTIME] = 2;
    tio.c_cc[VMIN] = 0;

    tcflush(fd, TCIOFLUSH);
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        return -1;
    // tcsetattr succeeds when the driver took any part of the request: a
    // UART keeps its speed above its base rate, a converter a size it
    // cannot send. A line running other settings than asked is a failure.
    return IsPseudoTerminal(fd) || LineHolds(fd, tio) ? 0 : -1;
}

TQ_DESCRIPTOR_DEVICE_MEMBERS(CSerCom, m_hCom)

int CSerCom::Purge()
{
    if (!IsOpened())
        return 0;
    return tcflush(m_hCom, TCIOFLUSH) == 0 ? 1 : 0;
}

int CSerCom::Read(unsigned char* buf, int size, int)
{
    if (!IsOpened() || size < 0)
        return -1;
    // Every read waits at most 100 ms, whatever the caller asked; an
    // interrupted wait counts as a time-out and leaves the data queued.
    int ready = tq::WaitFd(m_hCom, POLLIN, 100000, tq::OnSignal::Fail);
    if (ready <= 0 || (ready & POLLNVAL))
        return 0;
    const ssize_t n = read(m_hCom, buf, static_cast<std::size_t>(size));
    if (n > 0)
        return static_cast<int>(n);
    // Only the wait's hang-up or error, or EIO, mean the line is gone (a
    // pty whose master closed, a converter pulled out). A plain POLLIN that
    // reads nothing is another reader of the same line that took the bytes
    // first: nothing arrived.
    if ((ready & (POLLHUP | POLLERR)) || (n < 0 && errno == EIO))
        return LineLost();
    return n == 0 ? 0 : -1;
}

int CSerCom::Write(const unsigned char* data, int len)
{
    if (!IsOpened() || len < 0)
        return -1;
    const ssize_t n = write(m_hCom, data, static_cast<std::size_t>(len));
    if (n < 0 && errno == EIO)
        return LineLost();
    return static_cast<int>(n);
}

// The device closes, so that IsOpened tells the host to open it again once
// the line is back; errno still says why.
int CSerCom::LineLost()
{
    const int saved = errno;
    Close();
    errno = saved;
    return -1;
}

int CSerCom::Wait()
{
    m_bWait = false;
    m_bWait = true;
    return 0;
}

int CSerCom::WaitProc(void* device)
{
    if (!device)
        return 0;
    return static_cast<CSerCom*>(device)->Wait();
}
