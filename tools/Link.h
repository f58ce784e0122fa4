#ifndef TQSER_TOOL_LINK_H
#define TQSER_TOOL_LINK_H

#include <string>

#include "Devices.h"
#include "ISerBase.h"

// One device with the reading of its results that its class needs (a
// network Read gives -1 on a time-out as well as on a failure, and a TCP
// Read gives 0 once the peer has closed), and its opening: locked when it
// is a serial line, reopened when it comes back.
class Link {
public:
    enum class Got { Data, Nothing, PeerClosed, Failed };

    Link(ISerBase* dev, int requestType, const std::string& def, bool lock = false);
    ~Link() { Close(); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Opens the device and takes the line's locks; on failure `*why` says
    // what was tried and why it failed.
    bool Open(std::string* why);
    void Close();
    // Tries to open again a few times a second until it opens (true) or
    // `stopFd` becomes readable (false).
    bool Reopen(int stopFd);

    // One Read that waits up to about `waitMs` (a serial Read always waits
    // up to 100 ms); `*count` holds the bytes on Data.
    Got Read(unsigned char* buf, int size, int waitMs, int* count);

    // Writes every byte, taking partial writes in turn.
    bool WriteAll(const unsigned char* data, int len);

    ISerBase* Device() const { return m_dev; }
    bool IsSerial() const { return m_class == DeviceClass::Serial; }
    // The open serial line's descriptor, else -1.
    int SerialFd() const { return IsSerial() && m_open ? m_dev->GetHandle() : -1; }
    // "serial device /dev/ttyUSB0", "TCP 10.0.0.2 port 502", ...
    std::string Target() const { return DescribeTarget(m_type, m_dev); }

private:
    ISerBase* m_dev;
    int m_type;
    std::string m_def;
    bool m_lock;
    bool m_open = false;
    DeviceClass m_class;
    NetMode m_mode;
};

#endif
