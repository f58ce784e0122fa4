/*
 * Reads descriptor state through /proc, fcntl and getsockopt, and can push later descriptors above
 * a chosen number. The filler relies on the kernel handing out the lowest free number: it opens
 * until a number reaches the bound, and keeps what it opened until destruction.
 */
#include "Fds.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fdtest {

namespace {

// Room kept above the filled range for what the test opens itself.
const int kHeadroom = 64;

}  // namespace

int OpenFdCount()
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

bool IsOpenFd(int fd)
{
    return fcntl(fd, F_GETFD) >= 0;
}

bool IsCloseOnExec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

bool IsBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

int LowestFreeFd()
{
    const int fd = dup(0);
    // The duplicate only reveals the number; closing it at once leaves the table as it was, so two
    // calls can be compared.
    if (fd >= 0)
        close(fd);
    return fd;
}

int IntOpt(int fd, int level, int name)
{
    int value = -1;
    socklen_t len = sizeof value;
    if (getsockopt(fd, level, name, &value, &len) != 0)
        return -1;
    return value;
}

LowFdFiller::LowFdFiller(int below, int wanted)
{
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return;
    m_oldSoft = lim.rlim_cur;
    const rlim_t want = static_cast<rlim_t>(wanted > below + kHeadroom ? wanted : below + kHeadroom);
    // With below 1024, wanted 20000 and a hard limit of 4096, target is 4096; that is at least
    // 1024 + 64, so the fill is possible.
    const rlim_t target = lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want ? lim.rlim_max : want;
    m_possible = target >= static_cast<rlim_t>(below + kHeadroom);
    if (!m_possible)
        return;
    if (lim.rlim_cur < target) {
        rlimit raised = lim;
        raised.rlim_cur = target;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
            return;
        m_raised = true;
    }
    // At most `below` fillers: each one takes the lowest free number.
    for (int i = 0; i <= below; ++i) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        // The first number at or above the bound proves that no lower one is free. It is closed
        // again so that the next open can have it.
        if (fd >= below) {
            close(fd);
            m_ok = true;
            return;
        }
        m_fillers.push_back(fd);
    }
}

LowFdFiller::~LowFdFiller()
{
    for (int fd : m_fillers)
        close(fd);
    // The limit is read afresh so that only the soft value is put back.
    if (m_raised) {
        rlimit lim;
        if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
            lim.rlim_cur = static_cast<rlim_t>(m_oldSoft);
            setrlimit(RLIMIT_NOFILE, &lim);
        }
    }
}

}  // namespace fdtest
