#ifndef TQSER_TOOL_PUMP_H
#define TQSER_TOOL_PUMP_H

#include <cstddef>
#include <string>

#include "Link.h"

// The side of the pump that is not the device: standard input and output,
// a TCP client, a pseudo-terminal master.
class Side {
public:
    virtual ~Side() = default;
    // The descriptor the side's bytes come from; -1 for none.
    virtual int InFd() const = 0;
    // Bytes read from InFd(); what goes to the device is appended to
    // `*toDevice`. False ends the run (End::Done).
    virtual bool FromLocal(const unsigned char* data, std::size_t len, std::string* toDevice) = 0;
    // Bytes from the device. False: the side cannot take them (End::LocalClosed).
    virtual bool FromDevice(const unsigned char* data, std::size_t len) = 0;
    // End of InFd(): true ends the run (End::InputEnded), false goes on.
    virtual bool OnInputEnd() { return true; }
    // Milliseconds until OnTick is due, -1 for never.
    virtual int TickInMs() const { return -1; }
    // False ends the run (End::Done).
    virtual bool OnTick() { return true; }
    // Another descriptor to watch, such as a listener; -1 for none.
    virtual int ExtraFd() const { return -1; }
    virtual bool OnExtra() { return true; }
    // After every run: a partial line to write out.
    virtual void OnRunEnd() {}
};

// What ended a run of the pump.
enum class End { Stopped, InputEnded, LocalClosed, Done, LineDead, PeerClosed, WriteFailed };

// Moves bytes between an open device and a side, each within a moment of
// its arrival, whatever the device's own wait: a serial line's descriptor
// (GetHandle) is waited on beside the side's; a device without one is read
// by a thread of its own that hands its bytes over through a socket pair.
// A serial line that reads -1 or polls POLLHUP is dead.
End RunPump(Link& link, Side& side, int stopFd);

// A dead line in the user's words, for the ends that are one; else "".
std::string DeadLineText(End end, const Link& link);


// After a run that ended in a dead line: says so on standard error and,
// with `reconnect`, waits for the line to come back (true, saying so).
// False when the command ends.
bool ComeBack(const char* command, Link& link, End end, bool reconnect, int stopFd);

// Runs the pump until the side, its input or a signal ends it (status 0):
// a line that fails ends it with status 1, a TCP peer that closes with
// status 0, both waited for with `reconnect`. `local` names the side when
// it cannot take the device's bytes.
int PumpToEnd(const char* command, Link& link, Side& side, bool reconnect, int stopFd, const std::string& local);

#endif
