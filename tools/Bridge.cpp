// bridge: the device served to one TCP client at a time, or to programs
// that open a pseudo-terminal.
#include "Bridge.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "Cli.h"
#include "OpenedDevice.h"
#include "Output.h"
#include "PtyPair.h"
#include "Pump.h"
#include "Report.h"
#include "Signals.h"

namespace {

const char BRIDGE_USAGE[] =
    "usage: tqser bridge DEF (--listen [HOST:]PORT | --pty LINK) [--hex]\n"
    "                    [--timestamp] [--reconnect] [--no-lock] [--type ID]\n"
    "Serves the device DEF until interrupted (SIGINT, SIGTERM, SIGHUP):\n"
    "  --listen [HOST:]PORT  to one TCP client at a time on HOST (an IPv4\n"
    "                 address, default 127.0.0.1) and PORT, raw bytes both\n"
    "                 ways; a second client is refused with a message; each\n"
    "                 connection is reported on standard error\n"
    "  --pty LINK     creates a pseudo-terminal and points the symbolic link\n"
    "                 LINK at its slave; any program that opens LINK talks to\n"
    "                 DEF. The line settings are DEF's: what the program sets\n"
    "                 on the pseudo-terminal (speed, parity) is not passed on\n"
    "  --hex          show the traffic as a hex dump on standard output, '>'\n"
    "                 to the device, '<' from it\n"
    "  --timestamp    start each hex line with the time\n"
    "  --reconnect    when the line goes away, wait for it to come back\n"
    "                 (without it the bridge ends with status 1)\n"
    "  --no-lock      do not take the serial line for this program alone\n"
    "  --type ID      request type for GetSer (see 'tqser id --help')\n"
    "Bytes that arrive from the device while no client is connected are dropped.\n";

// A client of the pseudo-terminal that reads nothing gets this long before
// bytes for it are dropped.
const int PTY_WRITE_WAIT_MS = 100;

std::string PeerName(const sockaddr_in& addr)
{
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

// "[HOST:]PORT" to a listening socket; an error text on failure, and the
// status it carries.
int Listen(const std::string& where, int* fd, std::string* name, std::string* error)
{
    const std::size_t colon = where.rfind(':');
    const std::string host = colon == std::string::npos ? "127.0.0.1" : where.substr(0, colon);
    const std::string portText = colon == std::string::npos ? where : where.substr(colon + 1);
    long port = 0;
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    if (!ParseNumber(portText, 1, 65535, &port)) {
        *error = "port '" + portText + "' for --listen is not a network port (1 to 65535)";
        return EXIT_USAGE;
    }
    CheckedDef checked;
    if (!CheckDefinition(host + ":1", SER_KIND_NET, true, &checked).empty() ||
        inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        *error = "host '" + host + "' for --listen is not an IPv4 address (host names are not resolved)";
        return EXIT_USAGE;
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    *name = host + ":" + portText;
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (*fd < 0 || setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(*fd, 4) != 0) {
        *error = "cannot listen on " + *name + ": " + std::strerror(errno);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// The far end of the bridge: a TCP client, a pseudo-terminal master, or
// nobody yet; a listener, when there is one, is watched throughout.
class BridgeSide : public Side {
public:
    // `traffic`: where the bytes are shown, or null to show nothing.
    BridgeSide(Traffic* traffic, int listener) : m_traffic(traffic), m_listener(listener) {}

    void Attach(int fd, bool socket, const std::string& name)
    {
        m_fd = fd;
        m_socket = socket;
        m_name = name;
    }
    void Detach()
    {
        if (m_fd >= 0 && m_socket)
            close(m_fd);
        m_fd = -1;
    }
    bool Attached() const { return m_fd >= 0; }
    const std::string& Name() const { return m_name; }

    int InFd() const override { return m_fd; }
    bool FromLocal(const unsigned char* data, std::size_t len, std::string* toDevice) override
    {
        Show(Traffic::TO_DEVICE, data, len);
        toDevice->assign(reinterpret_cast<const char*>(data), len);
        return true;
    }
    bool FromDevice(const unsigned char* data, std::size_t len) override
    {
        Show(Traffic::FROM_DEVICE, data, len);
        if (m_fd < 0)
            return true;
        return m_socket ? SendAll(m_fd, data, len) : WritePty(data, len);
    }
    int TickInMs() const override { return m_traffic ? m_traffic->IdleInMs() : -1; }
    bool OnTick() override
    {
        if (m_traffic)
            m_traffic->Idle();
        return true;
    }
    int ExtraFd() const override { return m_listener; }
    // A new client ends the idle run; while one is connected, others are refused.
    bool OnExtra() override
    {
        sockaddr_in addr;
        socklen_t len = sizeof addr;
        const int conn = accept4(m_listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
        if (conn < 0)
            return true;
        if (m_fd < 0) {
            const int on = 1;
            // Small requests and answers go out at once.
            setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            Attach(conn, true, PeerName(addr));
            return false;
        }
        const std::string text = "tqser: the device is in use by another client\r\n";
        send(conn, text.data(), text.size(), MSG_NOSIGNAL);
        close(conn);
        Say("bridge", "refused client " + PeerName(addr) + ": " + m_name + " is connected");
        return true;
    }

private:
    void Show(Traffic::Dir dir, const unsigned char* data, std::size_t len)
    {
        if (m_traffic)
            m_traffic->Show(dir, data, len);
    }

    // A program that does not read must not stop the bridge: what it does
    // not take within a moment is dropped.
    bool WritePty(const unsigned char* data, std::size_t len)
    {
        while (len > 0) {
            const ssize_t n = write(m_fd, data, len);
            if (n > 0) {
                data += n;
                len -= static_cast<std::size_t>(n);
                continue;
            }
            pollfd pfd = {m_fd, POLLOUT, 0};
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return true;
            if (errno == EAGAIN && poll(&pfd, 1, PTY_WRITE_WAIT_MS) <= 0)
                return true;
        }
        return true;
    }

    Traffic* m_traffic;
    int m_listener;
    int m_fd = -1;
    bool m_socket = false;
    std::string m_name;
};

// Relays until stopped; a dead line ends it (status 1) unless --reconnect.
int Serve(Link& link, BridgeSide& side, bool reconnect, int stopFd, bool pty)
{
    for (;;) {
        const End end = RunPump(link, side, stopFd);
        switch (end) {
        case End::Stopped:
            side.Detach();
            Say("bridge", "stopped");
            return EXIT_OK;
        case End::Done:
            Say("bridge", "client " + side.Name() + " connected");
            break;
        case End::InputEnded:
        case End::LocalClosed:
            if (pty)
                return Fail("bridge", "the pseudo-terminal failed", EXIT_FAILED);
            Say("bridge", "client " + side.Name() + " disconnected");
            side.Detach();
            break;
        default:
            if (!ComeBack("bridge", link, end, reconnect, stopFd)) {
                side.Detach();
                return StopSignal() != 0 ? EXIT_OK : EXIT_FAILED;
            }
            break;
        }
    }
}

// The pseudo-terminal and its link; the bridge keeps a slave descriptor of
// its own open, so that programs may come and go without hanging it up.
class LinkedPty {
public:
    int Create(const std::string& link, std::string* error)
    {
        m_master = kit::OpenPtyMaster(&m_slavePath, error);
        if (m_master < 0)
            return EXIT_FAILED;
        m_slave = open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio;
        if (m_slave < 0 || tcgetattr(m_slave, &tio) != 0) {
            *error = m_slavePath + ": " + std::strerror(errno);
            return EXIT_FAILED;
        }
        cfmakeraw(&tio);
        tcsetattr(m_slave, TCSANOW, &tio);
        // FIONBIO rather than fcntl: no large-file variant on 32-bit ARM.
        int on = 1;
        ioctl(m_master, FIONBIO, &on);
        // An old link of ours may stay behind a killed bridge; anything else
        // at that path is the user's (readlink fails with EINVAL on it).
        char target[8];
        if (readlink(link.c_str(), target, sizeof target) < 0 && errno != ENOENT) {
            *error = "'" + link + "' for --pty exists and is not a symbolic link";
            return EXIT_USAGE;
        }
        unlink(link.c_str());
        if (symlink(m_slavePath.c_str(), link.c_str()) != 0) {
            *error = "cannot create the link '" + link + "': " + std::strerror(errno);
            return EXIT_FAILED;
        }
        m_link = link;
        return EXIT_OK;
    }
    ~LinkedPty()
    {
        if (!m_link.empty())
            unlink(m_link.c_str());
        for (int fd : {m_slave, m_master})
            if (fd >= 0)
                close(fd);
    }
    int Master() const { return m_master; }
    const std::string& SlavePath() const { return m_slavePath; }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
    std::string m_link;
};

}  // namespace

int RunBridge(Session& session, const Args& args)
{
    ParsedArgs parsed;
    DeviceArgs opt;
    const int early = ReadDeviceCommand("bridge", BRIDGE_USAGE, session, args,
                                        {{"--listen", true}, {"--pty", true}}, &parsed, &opt);
    if (early >= 0)
        return early;
    if (parsed.Has("--listen") == parsed.Has("--pty"))
        return Fail("bridge", "give one of --listen [HOST:]PORT and --pty LINK", EXIT_USAGE);
    int listener = -1;
    std::string name;
    LinkedPty pty;
    std::string error;
    const int status = parsed.Has("--listen") ? Listen(parsed.values["--listen"], &listener, &name, &error)
                                              : pty.Create(parsed.values["--pty"], &error);
    if (status != EXIT_OK)
        return Fail("bridge", error, status);
    OpenedDevice opened("bridge", session, opt);
    int result = EXIT_FAILED;
    if (opened.Ok()) {
        Traffic traffic(session.Out(), opt.hex, opt.hex && opt.timestamp, true);
        // The bytes themselves go to the client; standard output shows them
        // only as the dump of --hex.
        BridgeSide side(opt.hex ? &traffic : nullptr, listener);
        if (listener >= 0) {
            Say("bridge", opened.Line().Target() + " on " + name + ", one client at a time");
        } else {
            side.Attach(pty.Master(), false, pty.SlavePath());
            Say("bridge", opened.Line().Target() + " on " + pty.SlavePath() + " (" + parsed.values["--pty"] + ")");
        }
        result = Serve(opened.Line(), side, opt.reconnect, opened.StopFd(), listener < 0);
        traffic.Finish();
    }
    if (listener >= 0)
        close(listener);
    return result;
}
