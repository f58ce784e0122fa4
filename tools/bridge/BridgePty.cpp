// The pseudo-terminal side of a bridge: the programs that open its link.
#include "bridge/BridgePty.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "PtyPair.h"
#include "base/FileType.h"
#include "base/Report.h"
#include "bridge/BridgeSide.h"

namespace {

std::string LinkTarget(const std::string& link)
{
    char target[256];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n < 0 ? "" : std::string(target, static_cast<std::size_t>(n));
}

// Nothing may be at LINK but a link of an earlier bridge into /dev/pts
// whose pseudo-terminal is gone: anything else is the user's.
bool FreeForLink(const std::string& link, std::string* error)
{
    const unsigned mode = LinkMode(link.c_str());
    if (mode == 0 && errno == ENOENT)
        return true;
    const std::string target = LinkTarget(link);
    const bool stale = S_ISLNK(mode) && target.compare(0, 9, "/dev/pts/") == 0 &&
                       access(target.c_str(), F_OK) != 0 && errno == ENOENT;
    if (stale && unlink(link.c_str()) == 0)
        return true;
    *error = "'" + link + "' for --pty exists and is not a stale link of an earlier bridge: remove it or choose another path";
    return false;
}

// What waits for the program on the pseudo-terminal beyond this holds the
// line back.
const std::size_t PTY_QUEUE_MAX = 1 << 16;
// Without inotify, how often the bridge looks for a program on the link.
const int PTY_LOOK_MS = 1000;

// A program that holds the link's slave gets every byte and the line
// waits for it; while none does, the line's bytes are dropped.
class PtySide : public BridgeSide {
public:
    PtySide(FILE* out, const DeviceArgs& opt, LogFile& log, const LinkedPty& pty)
        : BridgeSide(out, opt, log), m_pty(pty), m_outlet(pty.Master(), Outlet::Kind::Own)
    {
    }

protected:
    void WatchFar(Poller& poller, bool lineRoom) override
    {
        m_watchSlot = m_held ? -1 : poller.Add(m_pty.Watch(), POLLIN);
        m_slot = m_held ? poller.Add(m_pty.Master(), (lineRoom ? POLLIN : 0) | (m_queue.Empty() ? 0 : POLLOUT)) : -1;
    }
    End ServeFar(const Poller& poller, OutQueue& toLine) override
    {
        if (poller.Revents(m_watchSlot) != 0)
            LookForHolder();
        const short got = poller.Revents(m_slot);
        if ((got & POLLOUT) != 0)
            m_outlet.Drain(m_queue);
        if ((got & (POLLIN | POLLHUP | POLLERR)) == 0)
            return End::None;
        unsigned char buf[4096];
        const ssize_t n = read(m_pty.Master(), buf, sizeof buf);
        if (n > 0) {
            Show(Traffic::TO_DEVICE, buf, static_cast<std::size_t>(n));
            toLine.Add(buf, static_cast<std::size_t>(n));
            return End::None;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return End::None;
        if (n < 0 && errno != EIO)
            return End::LocalClosed;
        // The last program closed the slave: what it left unread is not
        // for the next one.
        m_held = false;
        m_queue.Clear();
        tcflush(m_pty.Master(), TCOFLUSH);
        return End::None;
    }
    bool FarTakes() const override { return !m_held || m_queue.Size() < PTY_QUEUE_MAX; }
    void ToFar(const unsigned char* data, std::size_t len) override
    {
        if (!m_held)
            return;
        m_queue.Add(data, len);
        m_outlet.Drain(m_queue);
    }
    int FarTickMs() const override { return m_held || m_pty.Watch() >= 0 ? -1 : PTY_LOOK_MS; }
    End FarTick() override
    {
        if (!m_held && m_pty.Watch() < 0)
            LookForHolder();
        return End::None;
    }

private:
    // After an open of the slave: held unless it was closed again since.
    void LookForHolder()
    {
        char events[4096];
        while (m_pty.Watch() >= 0 && read(m_pty.Watch(), events, sizeof events) > 0) {
        }
        pollfd pfd = {m_pty.Master(), POLLIN, 0};
        m_held = poll(&pfd, 1, 0) >= 0 && (pfd.revents & POLLHUP) == 0;
    }

    const LinkedPty& m_pty;
    Outlet m_outlet;
    OutQueue m_queue;
    bool m_held = false;
    int m_slot = -1;
    int m_watchSlot = -1;
};

}  // namespace

int LinkedPty::Create(const std::string& link, const Access& access, std::string* error)
{
    m_master = kit::OpenPtyMaster(&m_slavePath, error);
    if (m_master < 0)
        return EXIT_FAILED;
    // A service's own user is the slave's owner: others reach it through
    // the group and mode given.
    if ((access.group >= 0 && chown(m_slavePath.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(access.group)) != 0) ||
        (access.mode >= 0 && chmod(m_slavePath.c_str(), static_cast<mode_t>(access.mode)) != 0)) {
        *error = "cannot give " + m_slavePath + " the group or mode asked: " + std::strerror(errno);
        return EXIT_FAILED;
    }
    // The slave's settings, through the master.
    termios tio;
    if (tcgetattr(m_master, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(m_master, TCSANOW, &tio);
    }
    // FIONBIO rather than fcntl: no large-file variant on 32-bit ARM.
    int on = 1;
    ioctl(m_master, FIONBIO, &on);
    m_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_watch >= 0 && inotify_add_watch(m_watch, m_slavePath.c_str(), IN_OPEN) < 0) {
        close(m_watch);
        m_watch = -1;
    }
    if (!FreeForLink(link, error))
        return EXIT_USAGE;
    if (symlink(m_slavePath.c_str(), link.c_str()) != 0) {
        *error = "cannot create the link '" + link + "': " + std::strerror(errno);
        return EXIT_FAILED;
    }
    m_link = link;
    return EXIT_OK;
}

LinkedPty::~LinkedPty()
{
    if (!m_link.empty() && LinkTarget(m_link) == m_slavePath)
        unlink(m_link.c_str());
    for (int fd : {m_watch, m_master})
        if (fd >= 0)
            close(fd);
}


std::unique_ptr<BridgeSide> MakePtySide(FILE* out, const DeviceArgs& opt, LogFile& log, const LinkedPty& pty)
{
    return std::unique_ptr<BridgeSide>(new PtySide(out, opt, log, pty));
}
