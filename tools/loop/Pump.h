#ifndef TQSER_TOOL_PUMP_H
#define TQSER_TOOL_PUMP_H

#include <cstddef>
#include <memory>
#include <string>

#include "line/DeviceLine.h"
#include "loop/OutQueue.h"
#include "loop/Poller.h"

// What ended a run of the pump; None goes on.
// What one read of the line asks for: a read that brings this much is most
// likely part of a burst.
constexpr std::size_t LINE_READ_CHUNK = 4096;

enum class End { None, Stopped, InputEnded, LocalClosed, Done, LineDead, PeerClosed, WriteFailed };

// The side of the pump that is not the device: standard input and output,
// TCP clients, a pseudo-terminal master. Every one of its descriptors is
// watched in the pump's one poll and written only when it takes bytes.
class Side {
public:
    virtual ~Side() = default;
    // Adds the side's descriptors; with `lineRoom` false the line's queue
    // is full and what would go to it is not read.
    virtual void Watch(Poller& poller, bool lineRoom) = 0;
    // After a wait: serves the side's descriptors; bytes for the line go
    // to `toLine`.
    virtual End Serve(const Poller& poller, OutQueue& toLine) = 0;
    // False holds the line back: a destination of its bytes is full.
    virtual bool TakesFromLine() const { return true; }
    // Bytes from the line. End::None goes on.
    virtual End FromLine(const unsigned char* data, std::size_t len) = 0;
    // Milliseconds until OnTick is due, -1 for never; `lineIdle`: nothing
    // waits to go to the line.
    virtual int TickInMs(bool /*lineIdle*/) const { return -1; }
    virtual End OnTick(bool /*lineIdle*/) { return End::None; }
    // After every run: what is still queued goes out, within a bound.
    virtual void OnRunEnd() {}
};

class ILineFeed;

// One line's pump: the device, its side and the bytes queued for the
// line, stepped by a loop that may serve other pumps in the same poll.
// Watch adds the descriptors, the loop waits at most WaitMs, Serve handles
// what the wait reported. An End other than None ends the pump's run.
class CPump {
public:
    CPump(CDeviceLine& link, Side& side);
    ~CPump();
    CPump(const CPump&) = delete;
    CPump& operator=(const CPump&) = delete;

    End Watch(Poller& poller);
    // After Watch: how long the wait may last, -1 for as long as it takes.
    int WaitMs() const;
    End Serve(const Poller& poller);
    // The pump is about to go: its line's reader stops at once.
    void RequestStop();
    // After RequestStop: the pump goes without waiting for its reader.
    bool ReaderEnded() const;

private:
    CDeviceLine& m_link;
    Side& m_side;
    std::unique_ptr<ILineFeed> m_feed;
    OutQueue m_toLine;
    bool m_serial;
    int m_lineSlot = -1;
};

// Moves bytes between an open device and a side in one poll loop that
// never blocks: a serial line's descriptor (GetHandle) is watched beside
// the side's; a device without one is read by a thread of its own that
// hands its bytes over through a socket pair, for as long as the run. A
// serial line that reads -1 or polls POLLHUP is dead.
End RunPump(CDeviceLine& link, Side& side, int stopFd);

// A dead line in the user's words, for the ends that are one; else "".
std::string DeadLineText(End end, const CDeviceLine& link);

// After a run that ended in a dead line: says so on standard error and,
// with `reconnect`, waits for the line to come back (true, saying so).
// False when the command ends.
bool ComeBack(const char* command, CDeviceLine& link, End end, bool reconnect, int stopFd);

// Runs the pump until the side, its input or a signal ends it (status 0):
// a line that fails ends it with status 1, a TCP peer that closes with
// status 0, both waited for with `reconnect`. `local` names the side when
// it cannot take the device's bytes. `awayStopFd`, when given, ends the
// wait for a line to come back in place of `stopFd` (it must become
// readable on a stop too).
int PumpToEnd(const char* command, CDeviceLine& link, Side& side, bool reconnect, int stopFd,
              const std::string& local, int awayStopFd = -1);

#endif
