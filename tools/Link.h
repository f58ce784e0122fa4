#ifndef TQSER_TOOL_LINK_H
#define TQSER_TOOL_LINK_H

#include <string>

#include "Devices.h"
#include "ISerBase.h"

// One opened device with the reading of its results that its class needs:
// a network Read gives -1 on a time-out as well as on a failure, and a TCP
// Read gives 0 once the peer has closed.
class Link {
public:
    enum class Got { Data, Nothing, PeerClosed, Failed };

    Link(ISerBase* dev, int requestType, const std::string& def);

    // One Read that waits up to about `waitMs` (a serial Read always waits
    // up to 100 ms); `*count` holds the bytes on Data.
    Got Read(unsigned char* buf, int size, int waitMs, int* count);

    // Writes every byte, taking partial writes in turn.
    bool WriteAll(const unsigned char* data, int len);

    ISerBase* Device() const { return m_dev; }

private:
    ISerBase* m_dev;
    DeviceClass m_class;
    NetMode m_mode;
};

#endif
