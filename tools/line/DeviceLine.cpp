#include "line/DeviceLine.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "FileStat.h"
#include "base/Report.h"
#include "line/Definition.h"
#include "line/SerialLine.h"

namespace {

// A device that accepts nothing this many times in a row has stalled.
const int MAX_EMPTY_WRITES = 100;
// Between attempts to reopen a line that went away.
const int REOPEN_PAUSE_MS = 300;
// How long WriteWaiting waits for a line that takes nothing.
const int WRITE_WAIT_MS = 5000;
// A digital I/O request: the line, then its level.
const int DIO_REQUEST = 2;
// Between two readings of the digital inputs that found them unchanged.
const int DIO_PACE_MS = 100;

bool Again()
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace

CDeviceLine::CDeviceLine(ISerBase* dev, int requestType, const std::string& def, bool lock)
    : m_dev(dev),
      m_type(requestType),
      m_def(def),
      m_lock(lock),
      m_class(ClassOfRequest(requestType)),
      m_mode(ModeOfDef(def))
{
}

void CDeviceLine::FollowPath(const std::string& path, const std::string& settings)
{
    m_path = path;
    m_settings = settings;
}

// The lock comes before the module's Open, which sets the line up and
// flushes it: a second program must not touch a line that is held.
bool CDeviceLine::TakeLock(std::string* why)
{
    if (!IsSerial() || !m_lock)
        return true;
    m_node = SerialNodePath(m_def);
    if (!m_path.empty())
        m_node = "/dev/" + m_def.substr(0, m_def.find(':'));
    m_lockFd = open(m_node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_lockFd < 0 && errno != EBUSY)
        return true;  // the module's Open says why
    if (m_lockFd >= 0 && LockLine(m_lockFd))
        return true;
    *why = Target() + " is in use by another program (locked; --no-lock skips the lock)";
    DropLock();
    return false;
}

// Reads the line as it is before the module sets it up, at the first Open:
// on the lock's descriptor, or on one of its own, which it returns.
int CDeviceLine::FindLine()
{
    if (!IsSerial() || m_found.Known())
        return -1;
    if (m_lockFd >= 0) {
        m_found.Take(m_lockFd);
        return m_lockFd;
    }
    const std::string node = m_path.empty() ? SerialNodePath(m_def) : "/dev/" + m_def.substr(0, m_def.find(':'));
    const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        m_found.Take(fd);
    return fd;
}

void CDeviceLine::PutBack()
{
    const int fd = SerialFd();
    if (fd >= 0)
        m_found.PutBack(fd);
}

void CDeviceLine::DropLock()
{
    if (m_lockFd >= 0)
        close(m_lockFd);
    m_lockFd = -1;
}

bool CDeviceLine::Open(std::string* why)
{
    Close();
    m_linkStale = false;
    if (!m_path.empty()) {
        std::string error;
        std::string def;
        if (!ResolveNodePath(m_path, m_settings, &def, &error)) {
            *why = error;
            return false;
        }
        if (!LinkRemade("/dev/" + def.substr(0, def.find(':')), why))
            return false;
        m_def = def;
    }
    if (m_dev == nullptr && m_source != nullptr)
        m_dev = m_source(m_sourceContext, m_def, m_type, why);
    if (m_dev == nullptr) {
        if (why->empty())
            *why = "no device for '" + m_def + "'";
        return false;
    }
    if (!TakeLock(why))
        return false;
    const int peek = FindLine();
    const bool opened = m_dev->Open(m_def.c_str()) == 1;
    // Closed after the module's Open: a last close would drop DTR.
    if (peek >= 0 && peek != m_lockFd)
        close(peek);
    if (!opened) {
        *why = DescribeOpenFailure(m_type, m_def);
        DropLock();
        return false;
    }
    m_open = true;
    m_emptyWrites = 0;
    if (!m_path.empty()) {
        m_mark = MarkOf(m_path, "/dev/" + m_def.substr(0, m_def.find(':')));
        m_markedPty = m_mark.node.compare(0, 9, "/dev/pts/") == 0;
    }
    const int fd = SerialFd();
    if (fd >= 0) {
        if (m_lockFd >= 0)
            ExcludeOthers(fd);
        // Written only when poll says it takes bytes, and never waited on;
        // FIONBIO rather than fcntl: no large-file variant on 32-bit ARM.
        int on = 1;
        ioctl(fd, FIONBIO, &on);
        std::string problem;
        if (!m_line.SetUpOpened(fd, m_def, &problem)) {
            *why = Target() + " " + problem;
            Close();
            return false;
        }
    }
    return true;
}

CDeviceLine::LinkMark CDeviceLine::MarkOf(const std::string& path, const std::string& node)
{
    LinkMark mark;
    compat::FileStat st;
    if (compat::StatLink(path.c_str(), &st) != 0)
        return mark;
    mark.valid = true;
    mark.dev = st.st_dev;
    mark.ino = st.st_ino;
    mark.ctimeS = st.st_ctim.tv_sec;
    mark.ctimeNs = st.st_ctim.tv_nsec;
    mark.node = node;
    return mark;
}

// A pseudo-terminal reached through a link, and lost: the same link to
// the same number is most likely another program's pseudo-terminal now.
bool CDeviceLine::LinkRemade(const std::string& node, std::string* why)
{
    m_linkStale = m_markedPty && MarkOf(m_path, node) == m_mark;
    if (!m_linkStale)
        return true;
    *why = "'" + m_path + "' still leads to " + node + " as when that pseudo-terminal went away: its number may be " +
           "another program's now; waiting for the link to be made again";
    return false;
}

void CDeviceLine::Close()
{
    if (!m_open)
        return;
    const int fd = SerialFd();
    if (m_lockFd >= 0 && fd >= 0)
        UnlockLine(fd);
    m_line.Closed();
    m_dev->Close();
    DropLock();
    m_open = false;
}

bool CDeviceLine::Reopen(int stopFd, const char* command)
{
    bool said = false;
    for (;;) {
        std::string why;
        if (Open(&why))
            return true;
        if (m_linkStale && !said)
            Say(command, why);
        said = said || m_linkStale;
        pollfd pfd = {stopFd, POLLIN, 0};
        if (poll(&pfd, 1, REOPEN_PAUSE_MS) > 0)
            return false;
    }
}

CDeviceLine::Got CDeviceLine::ReadDioState(unsigned char* buf, int size, int waitMs, int* count)
{
    *count = 0;
    unsigned char state = 0;
    // One byte asked: what the module read is then that byte.
    const int n = size > 0 ? m_dev->Read(&state, 1, waitMs) : 0;
    if (n < 0)
        return Got::Failed;
    if (n == 1 && (!m_dioKnown || state != m_dioState)) {
        m_dioKnown = true;
        m_dioState = state;
        buf[0] = state;
        *count = 1;
        return Got::Data;
    }
    poll(nullptr, 0, waitMs < DIO_PACE_MS ? waitMs : DIO_PACE_MS);
    return Got::Nothing;
}

CDeviceLine::Got CDeviceLine::Read(unsigned char* buf, int size, int waitMs, int* count)
{
    if (m_class == DeviceClass::Dio)
        return ReadDioState(buf, size, waitMs, count);
    const int n = m_dev->Read(buf, size, waitMs);
    *count = n > 0 ? n : 0;
    if (n > 0)
        return Got::Data;
    if (m_class != DeviceClass::Network) {
        // A line that is still open after -1 had nothing after all.
        if (n < 0 && Again() && m_dev->IsOpened() == 1)
            return Got::Nothing;
        return n == 0 ? Got::Nothing : Got::Failed;
    }
    if (n == 0)
        return m_mode == NetMode::Tcp ? Got::PeerClosed : Got::Nothing;
    // -1: a time-out leaves the socket open, a failure closes it. IsOpened
    // tells them apart; on a closed device it also makes the module's one
    // reconnection attempt, as it would for any host.
    return m_dev->IsOpened() == 1 ? Got::Nothing : Got::Failed;
}

int CDeviceLine::WriteSome(const unsigned char* data, int len)
{
    // The module's digital I/O Write gives 0 once the driver took the
    // request, not a count of bytes.
    if (m_class == DeviceClass::Dio)
        return m_dev->Write(data, len < DIO_REQUEST ? len : DIO_REQUEST) == 0 ? DIO_REQUEST : -1;
    const int n = m_dev->Write(data, len);
    if (n < 0)
        return IsSerial() && Again() && m_dev->IsOpened() == 1 ? 0 : -1;
    m_emptyWrites = n == 0 ? m_emptyWrites + 1 : 0;
    return m_emptyWrites >= MAX_EMPTY_WRITES ? -1 : n;
}

bool CDeviceLine::WriteWaiting(const unsigned char* data, int len)
{
    int sent = 0;
    while (sent < len) {
        const int n = WriteSome(data + sent, len - sent);
        if (n < 0)
            return false;
        sent += n;
        pollfd pfd = {SerialFd(), POLLOUT, 0};
        if (n == 0 && pfd.fd >= 0 && poll(&pfd, 1, WRITE_WAIT_MS) <= 0)
            return false;
    }
    return true;
}
