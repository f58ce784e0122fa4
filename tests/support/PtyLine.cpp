/*
 * Works both ends of a pseudo-terminal: line settings and queued input on the slave, raw bytes on
 * the master. Waits are measured on the monotonic clock, so changes to the system time do not
 * affect them.
 */
#include "PtyLine.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

long long NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

termios PtyLine::Attrs() const
{
    termios tio{};
    tcgetattr(Slave(), &tio);
    return tio;
}

bool PtyLine::SetAttrs(const termios& tio) const
{
    return tcsetattr(Slave(), TCSANOW, &tio) == 0;
}

bool PtyLine::WriteMaster(const std::string& data) const
{
    return write(Master(), data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

std::string PtyLine::ReadMaster(std::size_t count, int timeoutMs) const
{
    std::string got;
    const long long end = NowMs() + timeoutMs;
    while (got.size() < count) {
        const long long left = end - NowMs();
        if (left <= 0)
            break;
        pollfd pfd{Master(), POLLIN, 0};
        // A hangup without readable data also ends the loop, and what was collected so far is
        // returned.
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0 || !(pfd.revents & POLLIN))
            break;
        char buf[256];
        const std::size_t want = std::min(sizeof buf, count - got.size());
        const ssize_t n = read(Master(), buf, want);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

bool PtyLine::WaitSlaveInput(int count, int timeoutMs) const
{
    const long long end = NowMs() + timeoutMs;
    for (int i = 0; i < 10000; ++i) {
        int queued = 0;
        // More bytes than expected fail at once, since the queue would not shrink by waiting: 5
        // queued for a count of 3 gives false.
        if (ioctl(Slave(), FIONREAD, &queued) == 0 && queued >= count)
            return queued == count;
        if (NowMs() >= end)
            return false;
        usleep(1000);
    }
    return false;
}

int PtyLine::MasterPending(int settleMs) const
{
    pollfd pfd{Master(), POLLIN, 0};
    // Returns as soon as something is readable, so the full settle time passes only when the
    // master stays quiet.
    poll(&pfd, 1, settleMs);
    int queued = 0;
    ioctl(Master(), FIONREAD, &queued);
    return queued;
}
