/*
 * Counts this process's descriptors and fills the low numbers so that later opens land high. The
 * constructor raises the soft limit first, since the fill would otherwise stop at the old one, and
 * the destructor undoes both.
 */
#include "HardFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

int HardCountOpenFds()
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int n = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.')
            ++n;
    }
    closedir(dir);
    // Includes the descriptor opendir itself used, so the figure is one too high, equally so in
    // each count; only differences matter.
    return n;
}

HardHighFds::HardHighFds(int below, int wanted)
{
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return;
    m_oldSoft = lim.rlim_cur;
    const rlim_t want = static_cast<rlim_t>(wanted);
    const rlim_t target = lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want ? lim.rlim_max : want;
    if (lim.rlim_cur < target) {
        rlimit raised = lim;
        raised.rlim_cur = target;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
            return;
        m_raised = true;
    }
    // Demands 64 numbers above the bound: for below 1024, a target under 1088 leaves Ok() false.
    if (target < static_cast<rlim_t>(below) + 64)
        return;
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        if (fd >= below) {
            close(fd);
            break;
        }
        m_fillers.push_back(fd);
    }
    m_ok = true;
}

HardHighFds::~HardHighFds()
{
    for (int fd : m_fillers)
        close(fd);
    if (m_raised) {
        rlimit lim;
        if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
            lim.rlim_cur = static_cast<rlim_t>(m_oldSoft);
            setrlimit(RLIMIT_NOFILE, &lim);
        }
    }
}
