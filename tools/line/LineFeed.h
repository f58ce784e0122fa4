#ifndef TQSER_TOOL_LINEFEED_H
#define TQSER_TOOL_LINEFEED_H

#include <memory>

#include "line/DeviceLine.h"

// The line's bytes behind one descriptor that the pump's poll watches, one
// kind for each kind of device, so that the pump has a single path.
class ILineFeed {
public:
    virtual ~ILineFeed() = default;
    // The descriptor to poll for the line's bytes; -1 when the line is gone.
    virtual int Fd() const = 0;
    // Fd() is the line's own: POLLOUT on it says the line takes bytes.
    virtual bool IsLine() const = 0;
    // After a poll reported `revents` on Fd(): one read, no second wait.
    virtual CDeviceLine::Got Read(short revents, unsigned char* buf, int size, int* count) = 0;
    // The end is near: a reader thread stops after the Read it is in, so
    // that many feeds end in the time of one.
    virtual void RequestStop() {}
    // No reader thread is left running: the feed goes without waiting.
    virtual bool ReaderEnded() const { return true; }
};

// A serial line is read on its own descriptor (GetHandle); a device
// without one by a thread of its own that hands its bytes over through a
// socket pair, for as long as the feed lives.
std::unique_ptr<ILineFeed> MakeLineFeed(CDeviceLine& link);

#endif
