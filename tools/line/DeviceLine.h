#ifndef TQSER_TOOL_DEVICELINE_H
#define TQSER_TOOL_DEVICELINE_H

#include <string>

#include "ISerBase.h"
#include "line/Devices.h"
#include "line/LineSettings.h"
#include "line/SerialLine.h"

// One device with the reading of its results that its class needs (a
// network Read gives -1 on a time-out as well as on a failure, and a TCP
// Read gives 0 once the peer has closed), and its opening: locked when it
// is a serial line, reopened when it comes back.
class CDeviceLine {
public:
    enum class Got { Data, Nothing, PeerClosed, Failed };

    CDeviceLine(ISerBase* dev, int requestType, const std::string& def, bool lock = false);
    ~CDeviceLine() { Close(); }
    CDeviceLine(const CDeviceLine&) = delete;
    CDeviceLine& operator=(const CDeviceLine&) = delete;

    // The line was named by a path: every Open resolves it again, so that
    // a link that now points at another node is followed once the line was
    // lost.
    void FollowPath(const std::string& path, const std::string& settings);
    // A line made without a device (its node was not there to tell which)
    // asks `source` for one at the first Open that finds its node: the
    // device, or null and `*why`.
    using DeviceSource = ISerBase* (*)(void* context, const std::string& def, int type, std::string* why);
    void TakeDeviceFrom(DeviceSource source, void* context)
    {
        m_source = source;
        m_sourceContext = context;
    }

    // Takes the line's locks and opens the device, then sets the line's
    // settings (Settings()); on failure `*why` says what was tried and why
    // it failed. An open serial line does not block.
    bool Open(std::string* why);
    void Close();
    // A serial line that is open gets back the settings and modem lines
    // it had when the first Open found it.
    void PutBack();
    // Tries to open again a few times a second until it opens (true) or
    // `stopFd` becomes readable (false). A link that still leads to the
    // pseudo-terminal that went is said once, by `command`.
    bool Reopen(int stopFd, const char* command);

    // One Read that waits up to about `waitMs` (a serial Read always waits
    // up to 100 ms); `*count` holds the bytes on Data.
    Got Read(unsigned char* buf, int size, int waitMs, int* count);
    // The digital I/O device's inputs: the module's Read gives 1, not a
    // count, and serves the same state again at once; the state's byte is
    // Data when it changed (the first reading always), read at most every
    // DIO_PACE_MS; a driver with nothing to serve is nothing yet.
    Got ReadDioState(unsigned char* buf, int size, int waitMs, int* count);

    // What the device takes now: the count, 0 for nothing yet, -1 when it
    // failed or has stalled. A digital I/O device takes one request, its
    // two bytes, at a time.
    int WriteSome(const unsigned char* data, int len);
    // Writes every byte, waiting for a serial line to take them.
    bool WriteWaiting(const unsigned char* data, int len);

    ISerBase* Device() const { return m_dev; }
    bool IsSerial() const { return m_class == DeviceClass::Serial; }
    // A serial line's settings, changed on the open line; they outlive a
    // reconnection.
    CLineSettings& Settings() { return m_line; }
    // The open serial line's descriptor, else -1.
    int SerialFd() const { return IsSerial() && m_open ? m_dev->GetHandle() : -1; }
    // "serial device /dev/ttyUSB0", "TCP 10.0.0.2 port 502", ...
    std::string Target() const { return DescribeTarget(m_type, m_def); }

private:
    bool TakeLock(std::string* why);
    void DropLock();
    int FindLine();
    bool LinkRemade(const std::string& node, std::string* why);

    // What the path the line was named by was when it last led to the open
    // line: the link itself (device, inode, change time) and its node.
    struct LinkMark {
        bool valid = false;
        unsigned long long dev = 0, ino = 0;
        long long ctimeS = 0, ctimeNs = 0;
        std::string node;
        bool operator==(const LinkMark& o) const
        {
            return valid == o.valid && dev == o.dev && ino == o.ino && ctimeS == o.ctimeS && ctimeNs == o.ctimeNs &&
                   node == o.node;
        }
    };
    static LinkMark MarkOf(const std::string& path, const std::string& node);

    ISerBase* m_dev;
    DeviceSource m_source = nullptr;
    void* m_sourceContext = nullptr;
    int m_type;
    std::string m_def;
    std::string m_path;
    std::string m_settings;
    std::string m_node;  // the node the lock is taken on
    bool m_lock;
    int m_lockFd = -1;
    bool m_open = false;
    int m_emptyWrites = 0;
    // The digital I/O inputs as last reported: a state, not a stream.
    bool m_dioKnown = false;
    unsigned char m_dioState = 0;
    DeviceClass m_class;
    NetMode m_mode;
    CLineSettings m_line;
    CLineAsFound m_found;
    // The last opening through m_path, and whether it reached a
    // pseudo-terminal: one that went is only taken again through a link
    // made again, never by its number, which the next pseudo-terminal
    // opened (another program's) takes.
    LinkMark m_mark;
    bool m_markedPty = false;
    bool m_linkStale = false;
};

#endif
