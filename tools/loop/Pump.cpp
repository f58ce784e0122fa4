#include "loop/Pump.h"

#include "base/Report.h"
#include "base/Signals.h"
#include "line/LineFeed.h"
#include "loop/Output.h"

#include <poll.h>

namespace {

const int CHUNK = static_cast<int>(LINE_READ_CHUNK);
// What one write may hand the line: large pieces keep a fast line busy.
const int LINE_CHUNK = 65536;
// Bytes for the line beyond this hold back what would add to them.
const std::size_t LINE_QUEUE_MAX = 65536;

}  // namespace

namespace {

// Hands the line what it takes now: a serial line does not block, so all
// it takes; a network device, which cannot be polled, one chunk a turn.
// A serial line that took less than it was offered is full: asking again
// before its POLLOUT would only fail.
bool WriteLine(CDeviceLine& link, OutQueue& toLine, bool serial)
{
    while (!toLine.Empty()) {
        const int len =
            toLine.Size() < static_cast<std::size_t>(LINE_CHUNK) ? static_cast<int>(toLine.Size()) : LINE_CHUNK;
        const int n = link.WriteSome(toLine.Front(), len);
        if (n < 0)
            return false;
        toLine.Drop(static_cast<std::size_t>(n));
        if (n < len || !serial)
            break;
    }
    return true;
}

// A run that ends as asked for still hands the line what was queued for it.
End Finish(End end, CDeviceLine& link, const OutQueue& toLine)
{
    if ((end == End::Done || end == End::InputEnded) && !toLine.Empty() &&
        !link.WriteWaiting(toLine.Front(), static_cast<int>(toLine.Size())))
        return End::WriteFailed;
    return end;
}

}  // namespace

CPump::CPump(CDeviceLine& link, Side& side)
    : m_link(link), m_side(side), m_feed(MakeLineFeed(link)), m_serial(m_feed->IsLine())
{
}

CPump::~CPump() = default;

End CPump::Watch(Poller& poller)
{
    const short events =
        (m_side.TakesFromLine() ? POLLIN : 0) | (m_serial && !m_toLine.Empty() ? POLLOUT : 0);
    if (m_feed->Fd() < 0)
        return End::LineDead;
    // The line last: a pseudo-terminal's poll waits for the input work the
    // last read started, and output found ready before that wait keeps a
    // pipe fed faster (12% on a megabyte to standard output, measured).
    m_side.Watch(poller, m_toLine.Size() < LINE_QUEUE_MAX);
    m_lineSlot = events != 0 ? poller.Add(m_feed->Fd(), events) : -1;
    return End::None;
}

void CPump::RequestStop()
{
    m_feed->RequestStop();
}

bool CPump::ReaderEnded() const
{
    return m_feed->ReaderEnded();
}

int CPump::WaitMs() const
{
    return !m_serial && !m_toLine.Empty() ? 0 : m_side.TickInMs(m_toLine.Empty());
}

End CPump::Serve(const Poller& poller)
{
    // The side first: a destination that went away takes nothing more
    // of what the line sent in the same moment.
    const bool wasEmpty = m_toLine.Empty();
    End end = m_side.Serve(poller, m_toLine);
    if (end != End::None)
        return Finish(end, m_link, m_toLine);
    const short got = poller.Revents(m_lineSlot);
    if ((got & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        unsigned char buf[CHUNK];
        int count = 0;
        switch (m_feed->Read(got, buf, sizeof buf, &count)) {
        case CDeviceLine::Got::Failed:
            return End::LineDead;
        case CDeviceLine::Got::PeerClosed:
            return End::PeerClosed;
        case CDeviceLine::Got::Data:
            end = m_side.FromLine(buf, static_cast<std::size_t>(count));
            if (end != End::None)
                return end;
            break;
        case CDeviceLine::Got::Nothing:
            break;
        }
    }
    // New bytes for an idle line are tried at once: it does not block.
    if ((!m_serial || (got & POLLOUT) != 0 || wasEmpty) && !WriteLine(m_link, m_toLine, m_serial))
        return End::WriteFailed;
    end = m_side.OnTick(m_toLine.Empty());
    if (end != End::None)
        return Finish(end, m_link, m_toLine);
    return End::None;
}

End RunPump(CDeviceLine& link, Side& side, int stopFd)
{
    CPump pump(link, side);
    for (;;) {
        Poller poller;
        const int stop = poller.Add(stopFd, POLLIN);
        End end = pump.Watch(poller);
        if (end != End::None)
            return end;
        if (poller.Wait(pump.WaitMs()) < 0)
            return End::LineDead;
        if (poller.Revents(stop) != 0)
            return End::Stopped;
        end = pump.Serve(poller);
        if (end != End::None)
            return end;
    }
}

std::string DeadLineText(End end, const CDeviceLine& link)
{
    switch (end) {
    case End::LineDead:
        return link.Target() + " failed or hung up";
    case End::WriteFailed:
        return "write to " + link.Target() + " failed";
    case End::PeerClosed:
        return "the peer closed the connection (" + link.Target() + ")";
    default:
        return "";
    }
}

bool ComeBack(const char* command, CDeviceLine& link, End end, bool reconnect, int stopFd)
{
    Say(command, DeadLineText(end, link));
    if (!reconnect)
        return false;
    link.Close();
    Say(command, "waiting for " + link.Target() + " to come back");
    if (!link.Reopen(stopFd, command))
        return false;
    Say(command, link.Target() + " is back");
    return true;
}

int PumpToEnd(const char* command, CDeviceLine& link, Side& side, bool reconnect, int stopFd,
              const std::string& local, int awayStopFd)
{
    for (;;) {
        const End end = RunPump(link, side, stopFd);
        side.OnRunEnd();
        switch (end) {
        case End::LocalClosed:
            return Fail(command, "cannot write to " + local, EXIT_FAILED);
        case End::PeerClosed:
        case End::LineDead:
        case End::WriteFailed:
            if (ComeBack(command, link, end, reconnect, awayStopFd >= 0 ? awayStopFd : stopFd))
                continue;
            // A closing peer is the usual end of a TCP exchange.
            return end == End::PeerClosed || StopSignal() != 0 ? EXIT_OK : EXIT_FAILED;
        default:
            return EXIT_OK;
        }
    }
}
