/*
 * Makes a pseudo-terminal pair and lets a test act on both ends of it. OpenPtyMaster yields the
 * master and the slave's path; the constructor then opens that path as a second descriptor, which
 * PtyPair keeps for reading and changing line settings and for looking at the slave's input queue.
 * Bytes travel through the master, with waits bounded by a monotonic deadline from NowMs. Either
 * descriptor may stay at -1 after a failure, so Ok() comes before other use.
 */
#include "PtyPair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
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

int OpenPtyMaster(std::string* slavePath)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return -1;
    const char* name = nullptr;
    // The slave can't be opened before unlockpt has succeeded. ptsname returns a static buffer
    // that a later call may overwrite, hence the copy into *slavePath.
    if (grantpt(master) != 0 || unlockpt(master) != 0 || !(name = ptsname(master))) {
        close(master);
        return -1;
    }
    *slavePath = name;
    return master;
}

PtyPair::PtyPair()
{
    m_master = OpenPtyMaster(&m_path);
    if (m_master >= 0)
        m_slave = open(m_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

PtyPair::~PtyPair()
{
    if (m_slave >= 0)
        close(m_slave);
    CloseMaster();
}

void PtyPair::CloseMaster()
{
    if (m_master >= 0)
        close(m_master);
    m_master = -1;
}

std::string PtyPair::NodeDef(const std::string& prefix, int number, const std::string& settings)
{
    return prefix + std::to_string(number) + ":" + settings;
}

std::string PtyPair::DefOf(const std::string& slavePath, const std::string& settings)
{
    const std::string prefix = "/dev/pts/";
    if (slavePath.compare(0, prefix.size(), prefix) != 0)
        return "";
    // For /dev/pts/12, atoi reads "12" after the prefix and the result is "pts/12:" plus the
    // settings.
    return NodeDef("pts/", std::atoi(slavePath.c_str() + prefix.size()), settings);
}

std::string PtyPair::Def(const std::string& settings) const
{
    return DefOf(m_path, settings);
}

termios PtyPair::Attrs() const
{
    termios tio{};
    tcgetattr(m_slave, &tio);
    return tio;
}

bool PtyPair::SetAttrs(const termios& tio) const
{
    return tcsetattr(m_slave, TCSANOW, &tio) == 0;
}

bool PtyPair::WriteMaster(const std::string& data) const
{
    return write(m_master, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

std::string PtyPair::ReadMaster(std::size_t count, int timeoutMs) const
{
    std::string got;
    const long long end = NowMs() + timeoutMs;
    while (got.size() < count) {
        const long long left = end - NowMs();
        if (left <= 0)
            break;
        pollfd pfd{m_master, POLLIN, 0};
        // A hang-up without readable bytes also ends the loop, and what came so far is returned.
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0 || !(pfd.revents & POLLIN))
            break;
        char buf[256];
        // Never takes more than was asked for, so surplus bytes stay queued for the next call: a
        // count of 300 reads at most 256 bytes, then the remaining 44.
        const std::size_t want = std::min(sizeof buf, count - got.size());
        const ssize_t n = read(m_master, buf, want);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

bool PtyPair::WaitSlaveInput(int count, int timeoutMs) const
{
    const long long end = NowMs() + timeoutMs;
    for (int i = 0; i < 10000; ++i) {
        int queued = 0;
        // More bytes than expected is a failure at once, without waiting for the timeout: 6 queued
        // for a count of 4 gives false.
        if (ioctl(m_slave, FIONREAD, &queued) == 0 && queued >= count)
            return queued == count;
        if (NowMs() >= end)
            return false;
        usleep(1000);
    }
    return false;
}

int PtyPair::MasterPending(int settleMs) const
{
    pollfd pfd{m_master, POLLIN, 0};
    poll(&pfd, 1, settleMs);
    int queued = 0;
    ioctl(m_master, FIONREAD, &queued);
    return queued;
}
