#include "SerCom.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "FileStat.h"
#include "SerialDef.h"
#include "SerialSettings.h"
#include "SysUtil.h"

namespace {

const long long READ_WAIT_US = 100000;

// The note's letters: odd is "O" in upper case and the others lower case.
// That is the note's format, which hosts parse; not a slip to make uniform.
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

// The termios constants of the line table's speeds, in its order.
const speed_t SPEED_CONSTANTS[] = {B600, B1200, B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
static_assert(sizeof SPEED_CONSTANTS / sizeof SPEED_CONSTANTS[0] == tq::LINE_SPEED_COUNT, "one constant a speed");

speed_t SpeedConstant(int baud)
{
    const int i = tq::LineSpeedIndex(baud);
    return SPEED_CONSTANTS[i >= 0 ? i : tq::LineSpeedIndex(tq::FALLBACK_LINE_SPEED)];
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
    compat::FileStat st;
    if (compat::StatFd(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    return tq::IsPseudoTerminalMajor(major(st.st_rdev));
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
    std::strcpy(m_szName, tq::SERIAL_DEFAULT_NAME);
    m_nKind = SER_KIND_COM;
    m_nBaud = 9600;
    m_nParity = PARITY_NONE;
    m_nDataBits = 8;
    m_nStopBits = STOP_BITS_1_5;
    m_hCom = -1;
    m_bWait = false;
    m_bNameCut = false;
}

int CSerCom::GetDefKind(const char* name)
{
    return tq::SerialKindOfName(name);
}

int CSerCom::GetDefType(const char* def)
{
    return tq::SerialDefType(def);
}

void CSerCom::UpdParams(const char* def)
{
    if (!def || !*def)
        return;
    // The identifier is stored once, after the walk and under the
    // registry's lock: a thread that looks the device up meanwhile sees the
    // old one or the new one, never a family or port the definition does
    // not give. A setting the definition does not name stays as it is.
    int kind = SER_KIND_COM;
    int port = m_nPort;
    tq::SerialSettings line;
    line.speed = m_nBaud;
    line.parity = m_nParity;
    line.dataBits = m_nDataBits;
    line.stopBits = m_nStopBits;
    tq::WalkSerialDef(
        def, std::strlen(def),
        [&](std::size_t p) {
            kind = GetDefKind(def);
            m_bNameCut = tq::CopySerialName(def, p, m_szName);
        },
        [&](int field, const char* text, int len) {
            if (field == 1)
                port = tq::SerialPortOfField(text, len);
            else
                line.Apply(field, text, len);
        });
    {
        tq::CIdentityLock lock;
        m_nKind = kind;
        m_nPort = port;
    }
    m_nBaud = line.speed;
    m_nParity = line.parity;
    m_nDataBits = line.dataBits;
    m_nStopBits = line.stopBits;
    UpdNote();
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
    if (m_bNameCut || ClimbsOut(m_szName)) {
        errno = m_bNameCut ? ENAMETOOLONG : EINVAL;
        return 0;
    }

    const std::string path = tq::SerNodePath(m_szName, m_nPort);
    const char parity = m_nParity == PARITY_ODD ? 'O' : m_nParity == PARITY_EVEN ? 'E' : 'N';

    // O_NOCTTY: a serial line must never become the host's controlling
    // terminal. O_NONBLOCK: do not wait for carrier while opening.
    // O_CLOEXEC: programs the host starts do not inherit the line.
    int fd = tq::AboveStdio(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd < 0) {
        m_hCom = -1;
        return 0;
    }
    m_hCom = fd;
    // Back to blocking I/O; close-on-exec is a descriptor flag and stays.
    fcntl(fd, F_SETFL, 0);
    if (set_opt(fd, m_nBaud, m_nDataBits, parity, m_nStopBits, 'N') < 0) {
        const int saved = errno;
        close(fd);
        m_hCom = -1;
        errno = saved;
        return 0;
    }
    return 1;
}

int CSerCom::set_opt(int fd, int nSpeed, int nBits, char cParity, int nStop, char cFlow)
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
    ApplyParity(tio, cParity);
    // After the parity: the stop-bits code decides CSTOPB even for "S".
    if (nStop == STOP_BITS_2)
        tio.c_cflag |= CSTOPB;
    else
        tio.c_cflag &= ~CSTOPB;
    ApplyFlow(tio, cFlow);
    tio.c_oflag &= ~OPOST;

    // read() returns what has arrived, waiting at most 0.2 s for a first byte.
    tio.c_cc[VTIME] = 2;
    tio.c_cc[VMIN] = 0;

    tcflush(fd, TCIOFLUSH);
    const int rc = tcsetattr(fd, TCSANOW, &tio);
    // A pseudo-terminal keeps CS8 without parity, and some C libraries'
    // tcsetattr reads that back and says EINVAL once the driver has taken
    // the rest of the request: the framing is not its to run.
    if (IsPseudoTerminal(fd))
        return rc == 0 || errno == EINVAL ? 0 : -1;
    if (rc != 0)
        return -1;
    // tcsetattr succeeds when the driver took any part of the request: a
    // UART keeps its speed above its base rate, a converter a size it
    // cannot send. A line running other settings than asked is a failure.
    if (LineHolds(fd, tio))
        return 0;
    errno = EINVAL;
    return -1;
}

// Close asks the device's own (virtual) IsOpened, and always succeeds.
int CSerCom::Close()
{
    if (IsOpened())
        tq::CloseFd(&m_hCom);
    return 1;
}

int CSerCom::IsOpened()
{
    return m_hCom != -1 ? 1 : 0;
}

int CSerCom::GetHandle()
{
    return m_hCom;
}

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
    // Every read waits at most 100 ms, whatever the caller asked; a host's
    // signal is no time-out: the wait goes on with the time that remains.
    int ready = tq::WaitFd(m_hCom, POLLIN, READ_WAIT_US, tq::OnSignal::Resume);
    if (ready <= 0 || (ready & POLLNVAL))
        return 0;
    ssize_t n;
    do {
        n = read(m_hCom, buf, static_cast<std::size_t>(size));
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        return static_cast<int>(n);
    // Only the wait's hang-up or error, or EIO, mean the line is gone (a
    // pty whose master closed, a converter pulled out). A plain POLLIN that
    // reads nothing is another reader of the same line that took the bytes
    // first: nothing arrived.
    if ((ready & (POLLHUP | POLLERR)) || (n < 0 && errno == EIO)) {
        // A hang-up read as the end of input sets no error: say EIO, as a
        // read of a line that is gone does.
        if (n == 0)
            errno = EIO;
        return LineLost();
    }
    return n == 0 ? 0 : -1;
}

int CSerCom::Write(const unsigned char* data, int len)
{
    if (!IsOpened() || len < 0)
        return -1;
    // Interrupted before a byte went out: the line did not fail, write on.
    ssize_t n;
    do {
        n = write(m_hCom, data, static_cast<std::size_t>(len));
    } while (n < 0 && errno == EINTR);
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
