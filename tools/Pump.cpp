#include "Pump.h"

#include "Output.h"
#include "Report.h"
#include "Signals.h"
#include "Thread.h"
#include "WriteBlocking.h"

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int CHUNK = 4096;
// What one write may hand the line: large pieces keep a fast line busy.
const int LINE_CHUNK = 65536;
// How long a device Read of the reader thread waits: an idle device wakes
// it once a second, and a stop is noticed within that time.
const int THREAD_SLICE_MS = 1000;
// Bytes for the line beyond this hold back what would add to them.
const std::size_t LINE_QUEUE_MAX = 65536;

}  // namespace

// The device's bytes behind one descriptor that a poll can watch.
class Feed {
public:
    explicit Feed(Link& link) : m_link(link), m_fd(link.SerialFd())
    {
        if (m_fd >= 0)
            return;
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            m_ended = Link::Got::Failed;
            return;
        }
        m_fd = pair[0];
        m_writeFd = pair[1];
        if (!m_thread.Start<Feed, &Feed::ReadDevice>(this)) {
            close(pair[0]);
            close(pair[1]);
            m_fd = m_writeFd = -1;
            m_ended = Link::Got::Failed;
        }
    }
    ~Feed()
    {
        m_stop = true;
        if (m_thread.Joinable()) {
            // A thread blocked handing bytes over gets an error from the closed end.
            shutdown(m_fd, SHUT_RDWR);
            m_thread.Join();
        }
        if (m_writeFd >= 0) {
            close(m_writeFd);
            close(m_fd);
        }
    }
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // A serial line's own descriptor, asked anew: a remote client's new
    // settings open the line again.
    int Fd() const { return Serial() ? m_link.SerialFd() : m_fd; }
    bool Serial() const { return m_writeFd < 0; }

    // After a poll reported `revents` on Fd().
    Link::Got Read(short revents, unsigned char* buf, int size, int* count)
    {
        *count = 0;
        if (Serial()) {
            // A hang-up or a closed descriptor with nothing left to read is
            // the line gone.
            if (m_link.SerialFd() < 0)
                return Link::Got::Failed;
            const Link::Got got = m_link.Read(buf, size, 0, count);
            if (got == Link::Got::Nothing && (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                return Link::Got::Failed;
            return got;
        }
        const ssize_t n = recv(m_fd, buf, static_cast<std::size_t>(size), MSG_DONTWAIT);
        if (n > 0) {
            *count = static_cast<int>(n);
            return Link::Got::Data;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return Link::Got::Nothing;
        return m_ended;
    }

private:
    void ReadDevice()
    {
        unsigned char buf[CHUNK];
        while (!m_stop) {
            int count = 0;
            const Link::Got got = m_link.Read(buf, sizeof buf, THREAD_SLICE_MS, &count);
            if (got == Link::Got::Data && kit::WriteBlocking(m_writeFd, buf, static_cast<std::size_t>(count), true))
                continue;
            if (got == Link::Got::Nothing)
                continue;
            m_ended = got == Link::Got::Data ? Link::Got::Failed : got;
            break;
        }
        shutdown(m_writeFd, SHUT_WR);
    }

    Link& m_link;
    int m_fd;
    int m_writeFd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<Link::Got> m_ended{Link::Got::Failed};
    kit::JoinableThread m_thread;
};

namespace {

// Hands the line what it takes now: a serial line does not block, so all
// it takes; a network device, which cannot be polled, one chunk a turn.
bool WriteLine(Link& link, OutQueue& toLine, bool serial)
{
    while (!toLine.Empty()) {
        const int len =
            toLine.Size() < static_cast<std::size_t>(LINE_CHUNK) ? static_cast<int>(toLine.Size()) : LINE_CHUNK;
        const int n = link.WriteSome(toLine.Front(), len);
        if (n < 0)
            return false;
        toLine.Drop(static_cast<std::size_t>(n));
        if (n == 0 || !serial)
            break;
    }
    return true;
}

// A run that ends as asked for still hands the line what was queued for it.
End Finish(End end, Link& link, const OutQueue& toLine)
{
    if ((end == End::Done || end == End::InputEnded) && !toLine.Empty() &&
        !link.WriteAll(toLine.Front(), static_cast<int>(toLine.Size())))
        return End::WriteFailed;
    return end;
}

}  // namespace

CPump::CPump(Link& link, Side& side)
    : m_link(link), m_side(side), m_feed(new Feed(link)), m_serial(m_feed->Serial())
{
}

CPump::~CPump() = default;

End CPump::Watch(Poller& poller)
{
    const short events =
        (m_side.TakesFromLine() ? POLLIN : 0) | (m_serial && !m_toLine.Empty() ? POLLOUT : 0);
    if (m_serial && m_feed->Fd() < 0)
        return End::LineDead;
    m_lineSlot = events != 0 ? poller.Add(m_feed->Fd(), events) : -1;
    m_side.Watch(poller, m_toLine.Size() < LINE_QUEUE_MAX);
    return End::None;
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
        case Link::Got::Failed:
            return End::LineDead;
        case Link::Got::PeerClosed:
            return End::PeerClosed;
        case Link::Got::Data:
            end = m_side.FromLine(buf, static_cast<std::size_t>(count));
            if (end != End::None)
                return end;
            break;
        case Link::Got::Nothing:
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

End RunPump(Link& link, Side& side, int stopFd)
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

std::string DeadLineText(End end, const Link& link)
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

bool ComeBack(const char* command, Link& link, End end, bool reconnect, int stopFd)
{
    Say(command, DeadLineText(end, link));
    if (!reconnect)
        return false;
    link.Close();
    Say(command, "waiting for " + link.Target() + " to come back");
    if (!link.Reopen(stopFd))
        return false;
    Say(command, link.Target() + " is back");
    return true;
}

int PumpToEnd(const char* command, Link& link, Side& side, bool reconnect, int stopFd, const std::string& local)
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
            if (ComeBack(command, link, end, reconnect, stopFd))
                continue;
            // A closing peer is the usual end of a TCP exchange.
            return end == End::PeerClosed || StopSignal() != 0 ? EXIT_OK : EXIT_FAILED;
        default:
            return EXIT_OK;
        }
    }
}
