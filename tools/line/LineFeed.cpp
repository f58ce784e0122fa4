#include "line/LineFeed.h"

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Thread.h"
#include "WriteBlocking.h"

namespace {

const int CHUNK = 4096;
// How long a device Read of the reader thread waits: an idle device wakes
// it once a second, and a stop is noticed within that time.
const int THREAD_SLICE_MS = 1000;

// The module's Read would wait in a poll of its own first: the loop's poll
// has said already that the descriptor is readable.
class CSerialFeed : public ILineFeed {
public:
    explicit CSerialFeed(CDeviceLine& link) : m_link(link) {}

    int Fd() const override { return m_link.SerialFd(); }
    bool IsLine() const override { return true; }
    CDeviceLine::Got Read(short revents, unsigned char* buf, int size, int* count) override
    {
        *count = 0;
        const int fd = m_link.SerialFd();
        if (fd < 0)
            return CDeviceLine::Got::Failed;
        ssize_t n;
        do {
            n = read(fd, buf, static_cast<std::size_t>(size));
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            *count = static_cast<int>(n);
            return CDeviceLine::Got::Data;
        }
        // As the module reads a line: only a hang-up, an error or EIO is
        // the line gone; a POLLIN that reads nothing is another reader of
        // the same line that took the bytes first.
        if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 || (n < 0 && errno == EIO))
            return CDeviceLine::Got::Failed;
        return n == 0 || errno == EAGAIN || errno == EWOULDBLOCK ? CDeviceLine::Got::Nothing : CDeviceLine::Got::Failed;
    }

private:
    CDeviceLine& m_link;
};

class CThreadFeed : public ILineFeed {
public:
    explicit CThreadFeed(CDeviceLine& link) : m_link(link)
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return;
        m_fd = pair[0];
        m_writeFd = pair[1];
        if (!m_thread.Start<CThreadFeed, &CThreadFeed::ReadDevice>(this)) {
            close(pair[0]);
            close(pair[1]);
            m_fd = m_writeFd = -1;
        }
    }
    ~CThreadFeed() override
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
    CThreadFeed(const CThreadFeed&) = delete;
    CThreadFeed& operator=(const CThreadFeed&) = delete;

    int Fd() const override { return m_fd; }
    bool IsLine() const override { return false; }
    void RequestStop() override { m_stop = true; }
    bool ReaderEnded() const override { return !m_thread.Joinable() || m_done; }
    CDeviceLine::Got Read(short, unsigned char* buf, int size, int* count) override
    {
        *count = 0;
        const ssize_t n = recv(m_fd, buf, static_cast<std::size_t>(size), MSG_DONTWAIT);
        if (n > 0) {
            *count = static_cast<int>(n);
            return CDeviceLine::Got::Data;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return CDeviceLine::Got::Nothing;
        return m_ended;
    }

private:
    void ReadDevice()
    {
        unsigned char buf[CHUNK];
        while (!m_stop) {
            int count = 0;
            const CDeviceLine::Got got = m_link.Read(buf, sizeof buf, THREAD_SLICE_MS, &count);
            if (got == CDeviceLine::Got::Data && kit::WriteBlocking(m_writeFd, buf, static_cast<std::size_t>(count), true))
                continue;
            if (got == CDeviceLine::Got::Nothing)
                continue;
            m_ended = got == CDeviceLine::Got::Data ? CDeviceLine::Got::Failed : got;
            break;
        }
        shutdown(m_writeFd, SHUT_WR);
        m_done = true;
    }

    CDeviceLine& m_link;
    int m_fd = -1;
    int m_writeFd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<CDeviceLine::Got> m_ended{CDeviceLine::Got::Failed};
    kit::JoinableThread m_thread;
};

}  // namespace

std::unique_ptr<ILineFeed> MakeLineFeed(CDeviceLine& link)
{
    if (link.SerialFd() >= 0)
        return std::unique_ptr<ILineFeed>(new CSerialFeed(link));
    return std::unique_ptr<ILineFeed>(new CThreadFeed(link));
}
