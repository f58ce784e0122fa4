#include "PtyPair.h"

#include <dirent.h>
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

PtyPair::PtyPair()
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0)
        return;
    if (grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        close(m_master);
        m_master = -1;
        return;
    }
    const char* name = ptsname(m_master);
    if (!name)
        return;
    m_path = name;
    m_slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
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

std::string PtyPair::Def(const std::string& settings) const
{
    const std::string prefix = "/dev/pts/";
    return NodeDef("pts/", std::atoi(m_path.c_str() + prefix.size()), settings);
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
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0 || !(pfd.revents & POLLIN))
            break;
        char buf[256];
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

int PtyPair::OpenFds()
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}
