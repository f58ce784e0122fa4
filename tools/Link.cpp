#include "Link.h"

#include <poll.h>

#include "SerialLine.h"

namespace {

// A device that accepts nothing this many times in a row has stalled.
const int MAX_EMPTY_WRITES = 100;
// Between attempts to reopen a line that went away.
const int REOPEN_PAUSE_MS = 300;

}  // namespace

Link::Link(ISerBase* dev, int requestType, const std::string& def, bool lock)
    : m_dev(dev),
      m_type(requestType),
      m_def(def),
      m_lock(lock),
      m_class(ClassOfRequest(requestType)),
      m_mode(ModeOfHost(def.substr(0, def.find(':'))))
{
}

bool Link::Open(std::string* why)
{
    Close();
    if (m_dev->Open(m_def.c_str()) != 1) {
        *why = DescribeOpenFailure(m_type, m_dev, m_def);
        return false;
    }
    m_open = true;
    if (IsSerial() && m_lock && !LockLine(m_dev->GetHandle())) {
        *why = Target() + " is in use by another program (locked; --no-lock skips the lock)";
        m_dev->Close();
        m_open = false;
        return false;
    }
    return true;
}

void Link::Close()
{
    if (!m_open)
        return;
    const int fd = SerialFd();
    if (m_lock && fd >= 0)
        UnlockLine(fd);
    m_dev->Close();
    m_open = false;
}

bool Link::Reopen(int stopFd)
{
    for (;;) {
        std::string why;
        if (Open(&why))
            return true;
        pollfd pfd = {stopFd, POLLIN, 0};
        if (poll(&pfd, 1, REOPEN_PAUSE_MS) > 0)
            return false;
    }
}

Link::Got Link::Read(unsigned char* buf, int size, int waitMs, int* count)
{
    const int n = m_dev->Read(buf, size, waitMs);
    *count = n > 0 ? n : 0;
    if (n > 0)
        return Got::Data;
    if (m_class != DeviceClass::Network)
        return n == 0 ? Got::Nothing : Got::Failed;
    if (n == 0)
        return m_mode == NetMode::Tcp ? Got::PeerClosed : Got::Nothing;
    // -1: a time-out leaves the socket open, a failure closes it. IsOpened
    // tells them apart; on a closed device it also makes the module's one
    // reconnection attempt, as it would for any host.
    return m_dev->IsOpened() == 1 ? Got::Nothing : Got::Failed;
}

bool Link::WriteAll(const unsigned char* data, int len)
{
    int sent = 0;
    int empty = 0;
    while (sent < len) {
        const int n = m_dev->Write(data + sent, len - sent);
        if (n < 0)
            return false;
        if (n == 0 && ++empty >= MAX_EMPTY_WRITES)
            return false;
        sent += n;
    }
    return true;
}
