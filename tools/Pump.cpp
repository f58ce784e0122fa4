#include "Pump.h"

#include "Output.h"
#include "Report.h"
#include "Signals.h"
#include "Thread.h"

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int CHUNK = 4096;
// How long a device Read of the reader thread waits: the thread notices a
// stop within this time.
const int THREAD_SLICE_MS = 50;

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

    int Fd() const { return m_fd; }

    // After a poll reported `revents` on Fd().
    Link::Got Read(short revents, unsigned char* buf, int size, int* count)
    {
        *count = 0;
        if (m_writeFd < 0) {
            // A serial line: a hang-up or a closed descriptor with nothing
            // left to read is the line gone.
            if (m_link.SerialFd() < 0)
                return Link::Got::Failed;
            const Link::Got got = (revents & POLLIN) != 0 ? m_link.Read(buf, size, 0, count) : Link::Got::Nothing;
            if (got == Link::Got::Nothing && (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                return Link::Got::Failed;
            return got;
        }
        const ssize_t n = recv(m_fd, buf, static_cast<std::size_t>(size), 0);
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
            if (got == Link::Got::Data && SendAll(m_writeFd, buf, static_cast<std::size_t>(count)))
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

enum Slot { STOP, DEVICE, INPUT, EXTRA, SLOTS };

}  // namespace

End RunPump(Link& link, Side& side, int stopFd)
{
    Feed feed(link);
    unsigned char buf[CHUNK];
    bool inputOpen = true;
    for (;;) {
        pollfd pfd[SLOTS] = {{stopFd, POLLIN, 0},
                             {feed.Fd(), POLLIN, 0},
                             {inputOpen ? side.InFd() : -1, POLLIN, 0},
                             {side.ExtraFd(), POLLIN, 0}};
        const int ready = poll(pfd, SLOTS, side.TickInMs());
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return End::LineDead;
        }
        if (pfd[STOP].revents != 0)
            return End::Stopped;
        if (pfd[DEVICE].revents != 0) {
            int count = 0;
            switch (feed.Read(pfd[DEVICE].revents, buf, sizeof buf, &count)) {
            case Link::Got::Failed:
                return End::LineDead;
            case Link::Got::PeerClosed:
                return End::PeerClosed;
            case Link::Got::Data:
                if (!side.FromDevice(buf, static_cast<std::size_t>(count)))
                    return End::LocalClosed;
                break;
            case Link::Got::Nothing:
                break;
            }
        }
        if (pfd[INPUT].revents != 0) {
            const ssize_t n = read(pfd[INPUT].fd, buf, sizeof buf);
            if (n > 0) {
                std::string toDevice;
                const bool goOn = side.FromLocal(buf, static_cast<std::size_t>(n), &toDevice);
                if (!toDevice.empty() &&
                    !link.WriteAll(reinterpret_cast<const unsigned char*>(toDevice.data()),
                                   static_cast<int>(toDevice.size())))
                    return End::WriteFailed;
                if (!goOn)
                    return End::Done;
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                inputOpen = false;
                if (side.OnInputEnd())
                    return End::InputEnded;
            }
        }
        if (pfd[EXTRA].revents != 0 && !side.OnExtra())
            return End::Done;
        if (!side.OnTick())
            return End::Done;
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
