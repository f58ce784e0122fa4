// bridge: the device served to one TCP client at a time, or to programs
// that open a pseudo-terminal.
#include "Bridge.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <vector>
#include <termios.h>
#include <unistd.h>

#include "BridgeConnect.h"
#include "Cidr.h"
#include "Cli.h"
#include "Deadline.h"
#include "FileType.h"
#include "OpenedDevice.h"
#include "Output.h"
#include "PtyPair.h"
#include "Pump.h"
#include "Rfc2217.h"
#include "Report.h"
#include "Resolve.h"
#include "Signals.h"
#include "Streams.h"

namespace {

// The numbers told here are plain text, not built from the constants: 1 MiB is CLIENT_QUEUE_MAX in
// BridgeListen.cpp, and the pauses of 1 s and 30 s are FIRST_PAUSE_MS and LONGEST_PAUSE_MS in
// BridgeConnect.cpp. A change there has to be made here as well.
const char BRIDGE_USAGE[] =
    "usage: tqser bridge DEF (--listen [HOST:]PORT [--clients N] [--idle-timeout S]\n"
    "                    [--rfc2217] [--allow CIDR[,CIDR...]] |\n"
    "                    --connect HOST:PORT [--rfc2217] | --pty LINK)\n"
    "                    [--hex] [--timestamp] [--log FILE] [--flow none|rtscts|xonxoff]\n"
    "                    [--reconnect]\n"
    "                    [--no-lock] [--type ID]\n"
    "Serves the device DEF until interrupted (SIGINT, SIGTERM, SIGHUP):\n"
    "  --listen [HOST:]PORT  to TCP clients on HOST (an IPv4 address or a\n"
    "                 host name, default 127.0.0.1) and PORT, raw bytes both ways; each client\n"
    "                 gets all that the device sends, and what each sends goes\n"
    "                 to the device; each connection is reported on standard\n"
    "                 error; a client that shuts its sending side stays as a\n"
    "                 reader until it closes or its place is wanted\n"
    "  --clients N    up to N clients at once (default 1); one more is refused\n"
    "                 with a message. A lone client that reads slowly holds the\n"
    "                 line back; with several, one that falls 1 MiB behind is\n"
    "                 disconnected\n"
    "  --idle-timeout S  disconnect a client that neither sends nor takes a\n"
    "                 byte for S seconds (default: never); a vanished peer is\n"
    "                 found by TCP keepalive within about a minute\n"
    "  --rfc2217      each client speaks Telnet with the COM-PORT-OPTION\n"
    "                 (RFC 2217): it sets the serial line's speed, data bits,\n"
    "                 parity and stop bits, DTR, RTS and break, purges it and\n"
    "                 reads its modem lines (pyserial: rfc2217://HOST:PORT)\n"
    "  --allow CIDR[,CIDR...]  accept clients only from these IPv4 networks\n"
    "                 (A.B.C.D/BITS or A.B.C.D); one from elsewhere is closed\n"
    "                 before any of its bytes reaches the device, and said so\n"
    "  --connect HOST:PORT  dial out to a server (an IPv4 address or a host\n"
    "                 name) and serve the device over that one connection, raw\n"
    "                 or with --rfc2217; when it is refused or drops, dial again\n"
    "                 after a pause of 1 s that doubles up to 30 s, saying once\n"
    "                 when it goes and once when it is back\n"
    "  --pty LINK     creates a pseudo-terminal and points the symbolic link\n"
    "                 LINK at its slave; any program that opens LINK talks to\n"
    "                 DEF. The line settings are DEF's: what the program sets\n"
    "                 on the pseudo-terminal (speed, parity) is not passed on.\n"
    "                 While a program holds LINK open, the device's bytes wait\n"
    "                 for it to read them; while none does, they are dropped.\n"
    "                 LINK must not exist (a stale link of an earlier bridge is\n"
    "                 replaced)\n"
    "  --hex          show the traffic as a hex dump on standard output, '>'\n"
    "                 to the device, '<' from it\n"
    "  --timestamp    start each hex line with the time\n"
    "  --log FILE     append what the device sends to FILE (as a dump with --hex)\n"
    "  --flow F       flow control of a serial line: none (default), rtscts,\n"
    "                 xonxoff; set on the open line and read back\n"
    "  --reconnect    when the line goes away, wait for it to come back\n"
    "                 (without it the bridge ends with status 1)\n"
    "  --no-lock      do not take the serial line for this program alone\n"
    "  --type ID      request type for GetSer (see 'tqser id --help')\n"
    "Bytes that arrive from the device while no client is connected are dropped.\n";

const long MAX_CLIENTS = 64;
// A day, in seconds: the longest --idle-timeout.
const long MAX_IDLE_S = 86400;
// How often the modem lines are read while a Telnet client asked for them.
const int MODEM_POLL_MS = 1000;
const char SIGNATURE[] = "tqser bridge";
// A client whose queue passes this is disconnected.
const std::size_t CLIENT_QUEUE_MAX = 1 << 20;
// The line is read while the client furthest ahead has less than this
// waiting: a lone client sets the line's pace, the fastest of several.
const std::size_t CLIENT_HOLD_AT = 1 << 16;
// TCP keepalive: a peer that answers no probe is gone after about a minute.
const int KEEPALIVE_IDLE_S = 30;
const int KEEPALIVE_INTERVAL_S = 10;
const int KEEPALIVE_PROBES = 3;
// What waits for the program on the pseudo-terminal beyond this holds the
// line back.
const std::size_t PTY_QUEUE_MAX = 1 << 16;
// Without inotify, how often the bridge looks for a program on the link.
const int PTY_LOOK_MS = 1000;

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
    const int status = HostAddress(host, "--listen", &addr.sin_addr, error);
    if (status != EXIT_OK)
        return status;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    *name = host + ":" + portText;
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (*fd < 0 || setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(*fd, SOMAXCONN) != 0) {
        *error = "cannot listen on " + *name + ": " + std::strerror(errno);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// What both kinds of bridge show and log: --hex on standard output (the
// bytes themselves go to the clients only), --log.
class BridgeSide : public Side {
public:
    BridgeSide(FILE* out, const DeviceArgs& opt, LogFile& log)
        : m_console(out), m_traffic(&m_console.Out(), opt.hex, opt.hex && opt.timestamp, true), m_hex(opt.hex), m_log(log)
    {
    }

    void Watch(Poller& poller, bool lineRoom) override
    {
        m_console.Watch(poller, false);
        m_log.Watch(poller);
        WatchFar(poller, lineRoom);
    }
    End Serve(const Poller& poller, OutQueue& toLine) override
    {
        m_log.Serve(poller);
        // A dump that cannot be shown is given up; the bridge goes on.
        if (!m_console.Drain(poller)) {
            m_hex = false;
            m_console.Out().Clear();
        }
        return ServeFar(poller, toLine);
    }
    // The dump and the log never hold back the line: they drop instead.
    bool TakesFromLine() const override { return FarTakes(); }
    End FromLine(const unsigned char* data, std::size_t len) override
    {
        Show(Traffic::FROM_DEVICE, data, len);
        m_log.Add(data, len);
        ToFar(data, len);
        return End::None;
    }
    int TickInMs(bool) const override { return SoonerMs(m_traffic.IdleInMs(), SoonerMs(m_log.IdleInMs(), FarTickMs())); }
    End OnTick(bool) override
    {
        m_traffic.Idle();
        m_log.Idle();
        return FarTick();
    }
    void Finish()
    {
        m_traffic.Finish();
        m_console.Finish();
        m_log.Finish();
    }

protected:
    virtual void WatchFar(Poller& poller, bool lineRoom) = 0;
    virtual End ServeFar(const Poller& poller, OutQueue& toLine) = 0;
    virtual bool FarTakes() const = 0;
    virtual void ToFar(const unsigned char* data, std::size_t len) = 0;
    virtual int FarTickMs() const { return -1; }
    virtual End FarTick() { return End::None; }

    void Show(Traffic::Dir dir, const unsigned char* data, std::size_t len)
    {
        if (!m_hex)
            return;
        if (m_dumpBound.Room(m_console.Out().Size()))
            m_traffic.Show(dir, data, len);
        else
            m_traffic.Skip(dir, len);
    }

private:
    Console m_console;
    Traffic m_traffic;
    CopyBound m_dumpBound{"bridge", "the dump on standard output"};
    bool m_hex;
    LogFile& m_log;
};

// Up to `max` TCP clients: each gets all that the line sends, the bytes of
// each go to the line; one more is refused with a message. With a dialer
// instead of a listener, the one connection it makes is the client.
class ListenSide : public BridgeSide {
public:
    // With `port`, each client speaks Telnet with the COM-PORT-OPTION and
    // controls the line through it. With `idleMs` above 0, a client that
    // neither sends nor takes a byte for that long is let go.
    ListenSide(FILE* out, const DeviceArgs& opt, LogFile& log, int listener, std::size_t max, long long idleMs,
               rfc2217::IComPort* port, std::string label, const std::string& allow)
        : BridgeSide(out, opt, log), m_listener(listener), m_max(max), m_idleMs(idleMs), m_port(port),
          m_label(std::move(label))
    {
        ParseAllowList(allow, &m_allow);
    }
    ListenSide(FILE* out, const DeviceArgs& opt, LogFile& log, CDialer& dialer, rfc2217::IComPort* port,
               std::string label)
        : ListenSide(out, opt, log, -1, 1, 0, port, std::move(label), "")
    {
        m_dialer = &dialer;
    }
    ~ListenSide() override
    {
        // The dialer outlives the side: it is not told of these.
        m_dialer = nullptr;
        while (!m_clients.empty())
            Drop(m_clients.size() - 1, "");
    }

protected:
    void WatchFar(Poller& poller, bool lineRoom) override
    {
        m_listenSlot = poller.Add(m_listener, POLLIN);
        if (m_dialer)
            m_dialer->Watch(poller);
        for (Client& client : m_clients)
            client.slot = poller.Add(client.fd, (lineRoom && !client.readOnly ? POLLIN : 0) |
                                                    (client.Sends() ? POLLOUT : 0));
    }
    End ServeFar(const Poller& poller, OutQueue& toLine) override
    {
        for (std::size_t i = m_clients.size(); i-- > 0;)
            ServeClient(i, poller.Revents(m_clients[i].slot), toLine);
        if (poller.Revents(m_listenSlot) != 0)
            Accept();
        if (m_dialer)
            Adopt(m_dialer->Serve(poller), m_dialer->Name());
        return End::None;
    }
    // The line goes at the pace of the client furthest ahead: a lone
    // client that reads slowly holds it back, one of several that lags is
    // dropped at the bound.
    bool FarTakes() const override
    {
        for (const Client& client : m_clients)
            if (client.queue.Size() < CLIENT_HOLD_AT)
                return true;
        return m_clients.empty();
    }
    void ToFar(const unsigned char* data, std::size_t len) override
    {
        std::string escaped;
        if (m_port)
            rfc2217::CSession::Escape(data, len, &escaped);
        for (std::size_t i = m_clients.size(); i-- > 0;) {
            Client& client = m_clients[i];
            if (client.telnet)
                client.queue.Add(reinterpret_cast<const unsigned char*>(escaped.data()), escaped.size());
            else
                client.queue.Add(data, len);
            Flush(i);
        }
    }
    int FarTickMs() const override
    {
        return SoonerMs(SoonerMs(ModemTickMs(), IdleTickMs()), m_dialer ? m_dialer->TickMs() : -1);
    }
    End FarTick() override
    {
        if (m_dialer)
            Adopt(m_dialer->Tick(), m_dialer->Name());
        DropIdle();
        ReadModemLines();
        return End::None;
    }

private:
    struct Client {
        Client(int fd, std::string name) : fd(fd), name(std::move(name)), outlet(fd, Outlet::Kind::Socket) {}
        // A Telnet client that asked to be sent nothing for now keeps its
        // bytes queued.
        bool Sends() const { return !queue.Empty() && !(telnet && telnet->Suspended()); }
        int fd;
        std::string name;
        Outlet outlet;
        OutQueue queue;
        std::unique_ptr<rfc2217::CSession> telnet;
        int slot = -1;
        // It shut its sending side: it only reads now.
        bool readOnly = false;
        tq::CDeadline idleEnd = tq::CDeadline::InMs(0);
    };

    // The pump ticks after every wait: the modem lines are read when a
    // second has passed since the last reading, and only while a client
    // asked for them.
    int ModemTickMs() const
    {
        for (const Client& client : m_clients) {
            if (client.telnet && client.telnet->WantsModemState()) {
                const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - m_modemRead);
                return since.count() >= MODEM_POLL_MS ? 0 : static_cast<int>(MODEM_POLL_MS - since.count());
            }
        }
        return -1;
    }
    // The modem lines, read once for every client that asked for them.
    void ReadModemLines()
    {
        if (ModemTickMs() != 0)
            return;
        m_modemRead = std::chrono::steady_clock::now();
        const unsigned char state = m_port->ModemState();
        for (std::size_t i = m_clients.size(); i-- > 0;) {
            Client& client = m_clients[i];
            if (!client.telnet || !client.telnet->WantsModemState())
                continue;
            std::string note;
            client.telnet->ModemStateNow(state, &note);
            client.queue.Add(reinterpret_cast<const unsigned char*>(note.data()), note.size());
            Flush(i);
        }
    }

    int IdleTickMs() const
    {
        long long soonest = -1;
        for (const Client& client : m_clients) {
            const long long ms = client.idleEnd.RemainingMs();
            if (m_idleMs > 0 && (soonest < 0 || ms < soonest))
                soonest = ms;
        }
        return soonest > INT_MAX ? INT_MAX : static_cast<int>(soonest);
    }
    void DropIdle()
    {
        for (std::size_t i = m_clients.size(); m_idleMs > 0 && i-- > 0;)
            if (m_clients[i].idleEnd.Expired())
                Drop(i, "disconnected: nothing went either way for " + std::to_string(m_idleMs / 1000) +
                            " s (--idle-timeout)");
    }
    // A byte either way: the client is not idle.
    void Touch(Client& client) const
    {
        if (m_idleMs > 0)
            client.idleEnd = tq::CDeadline::InMs(m_idleMs);
    }

    void ServeClient(std::size_t i, short got, OutQueue& toLine)
    {
        Client& client = m_clients[i];
        if ((got & POLLOUT) != 0 && client.Sends() && !Send(client))
            return Drop(i, "disconnected");
        if (client.readOnly) {
            // Nothing but a reset or an error comes from it now.
            if ((got & (POLLHUP | POLLERR)) != 0)
                Drop(i, "disconnected");
            return;
        }
        if ((got & (POLLIN | POLLHUP | POLLERR)) == 0)
            return;
        unsigned char buf[4096];
        const ssize_t n = recv(client.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            Touch(client);
            if (client.telnet)
                return FromTelnet(i, buf, static_cast<std::size_t>(n), toLine);
            Show(Traffic::TO_DEVICE, buf, static_cast<std::size_t>(n));
            toLine.Add(buf, static_cast<std::size_t>(n));
        } else if (n == 0 && m_dialer) {
            Drop(i, "closed by the server");
        } else if (n == 0) {
            // A half-close (socat -t, nc -N): the answer is still its.
            client.readOnly = true;
            Say(m_label.c_str(), "client " + client.name + " shut its sending side; it stays as a reader");
        } else if (errno != EAGAIN && errno != EINTR) {
            Drop(i, "disconnected");
        }
    }

    // Data for the line with the Telnet taken out; answers for the client.
    void FromTelnet(std::size_t i, const unsigned char* buf, std::size_t n, OutQueue& toLine)
    {
        Client& client = m_clients[i];
        std::string data;
        std::string answers;
        client.telnet->FromClient(buf, n, &data, &answers);
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
        Show(Traffic::TO_DEVICE, bytes, data.size());
        toLine.Add(bytes, data.size());
        if (client.telnet->Broken())
            return Drop(i, "disconnected: it does not speak Telnet");
        client.queue.Add(reinterpret_cast<const unsigned char*>(answers.data()), answers.size());
        Flush(i);
    }

    // One send of what waits for the client; false when it failed.
    bool Send(Client& client) const
    {
        const std::size_t before = client.queue.Size();
        if (!client.outlet.Drain(client.queue))
            return false;
        if (client.queue.Size() < before)
            Touch(client);
        return true;
    }

    // Writes what the client takes now; drops a client that is gone or
    // lags too far behind.
    void Flush(std::size_t i)
    {
        Client& client = m_clients[i];
        if (client.Sends() && !Send(client))
            Drop(i, "disconnected");
        else if (client.queue.Size() > CLIENT_QUEUE_MAX)
            Drop(i, "disconnected: it does not read fast enough, " + std::to_string(client.queue.Size()) +
                        " bytes behind the line (at most " + std::to_string(CLIENT_QUEUE_MAX) + " may wait for it)");
    }

    void Accept()
    {
        sockaddr_in addr;
        socklen_t len = sizeof addr;
        const int conn =
            accept4(m_listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0)
            return;
        if (!Allowed(m_allow, addr.sin_addr.s_addr)) {
            close(conn);
            Say(m_label.c_str(), "refused client " + PeerName(addr) + ": not in --allow");
            return;
        }
        if (m_clients.size() >= m_max)
            YieldReader(PeerName(addr));
        if (m_clients.size() < m_max)
            return Adopt(conn, PeerName(addr));
        const std::string text = "tqser: the device is in use by another client\r\n";
        (void)!send(conn, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close(conn);
        const std::string held = m_max == 1 ? m_clients.front().name + " is connected"
                                            : std::to_string(m_max) + " clients are connected";
        Say(m_label.c_str(), "refused client " + PeerName(addr) + ": " + held);
    }

    // An accepted or dialled connection becomes a client; the dialer
    // reports its own.
    void Adopt(int conn, const std::string& name)
    {
        if (conn < 0)
            return;
        TuneClient(conn);
        m_clients.emplace_back(conn, name);
        Touch(m_clients.back());
        if (!m_dialer)
            Say(m_label.c_str(), "client " + name + " connected");
        if (m_port)
            StartTelnet(m_clients.size() - 1);
    }

    // A client that shut its sending side and took all that was sent to it
    // gives its place to one that asks for it: a peer that closed since
    // cannot be told from one that waits.
    void YieldReader(const std::string& newcomer)
    {
        for (std::size_t i = 0; i < m_clients.size(); ++i)
            if (m_clients[i].readOnly && m_clients[i].queue.Empty())
                return Drop(i, "disconnected: it had shut its sending side and taken all; " + newcomer +
                                   " takes its place");
    }

    // Small requests and answers go out at once; a peer that vanished
    // frees its place once the keepalive probes go unanswered.
    static void TuneClient(int fd)
    {
        const int options[][3] = {{IPPROTO_TCP, TCP_NODELAY, 1},
                                  {SOL_SOCKET, SO_KEEPALIVE, 1},
                                  {IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE_S},
                                  {IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL_S},
                                  {IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_PROBES}};
        for (const auto& option : options)
            setsockopt(fd, option[0], option[1], &option[2], sizeof option[2]);
    }

    void StartTelnet(std::size_t i)
    {
        Client& client = m_clients[i];
        client.telnet.reset(new rfc2217::CSession(*m_port, SIGNATURE));
        std::string offer;
        client.telnet->Start(&offer);
        client.queue.Add(reinterpret_cast<const unsigned char*>(offer.data()), offer.size());
        Flush(i);
    }

    void Drop(std::size_t i, const std::string& why)
    {
        if (m_dialer)
            m_dialer->Lost(why);
        else if (!why.empty())
            Say(m_label.c_str(), "client " + m_clients[i].name + " " + why);
        close(m_clients[i].fd);
        m_clients.erase(m_clients.begin() + static_cast<long>(i));
    }

    int m_listener;
    std::size_t m_max;
    long long m_idleMs;
    rfc2217::IComPort* m_port;
    std::string m_label;
    std::vector<CCidr> m_allow;
    std::chrono::steady_clock::time_point m_modemRead{};
    CDialer* m_dialer = nullptr;
    int m_listenSlot = -1;
    std::vector<Client> m_clients;
};

// The pseudo-terminal and its link. The bridge never opens the slave: its
// master then tells whether a program holds the slave (POLLHUP once the
// last one closed it), and inotify tells when one opens it.
class LinkedPty {
public:
    int Create(const std::string& link, std::string* error)
    {
        m_master = kit::OpenPtyMaster(&m_slavePath, error);
        if (m_master < 0)
            return EXIT_FAILED;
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
    ~LinkedPty()
    {
        if (!m_link.empty() && LinkTarget(m_link) == m_slavePath)
            unlink(m_link.c_str());
        for (int fd : {m_watch, m_master})
            if (fd >= 0)
                close(fd);
    }
    int Master() const { return m_master; }
    // Readable when a program has opened the slave; -1 without inotify.
    int Watch() const { return m_watch; }
    const std::string& SlavePath() const { return m_slavePath; }

private:
    static std::string LinkTarget(const std::string& link)
    {
        char target[256];
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        return n < 0 ? "" : std::string(target, static_cast<std::size_t>(n));
    }

    // Nothing may be at LINK but a link of an earlier bridge into /dev/pts
    // whose pseudo-terminal is gone: anything else is the user's.
    static bool FreeForLink(const std::string& link, std::string* error)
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

    int m_master = -1;
    int m_watch = -1;
    std::string m_slavePath;
    std::string m_link;
};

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

// Relays until stopped; a dead line ends it (status 1) unless --reconnect.
int Serve(Link& link, Side& side, bool reconnect, int stopFd)
{
    for (;;) {
        const End end = RunPump(link, side, stopFd);
        switch (end) {
        case End::Stopped:
            Say("bridge", "stopped");
            return EXIT_OK;
        case End::LocalClosed:
            return Fail("bridge", "the pseudo-terminal failed", EXIT_FAILED);
        default:
            if (!ComeBack("bridge", link, end, reconnect, stopFd))
                return StopSignal() != 0 ? EXIT_OK : EXIT_FAILED;
            break;
        }
    }
}

}  // namespace

// The flag says whether the option takes a value. ReadBridgePlan looks the values up under these
// same names, so a renamed option has to change in both places.
std::vector<OptionDef> BridgeOptions()
{
    return {{"--listen", true}, {"--connect", true}, {"--pty", true}, {"--clients", true}, {"--rfc2217", false},
            {"--idle-timeout", true}, {"--allow", true}};
}

// Checks the arguments against each other before a socket or the device is opened. The first
// problem found is returned, and the plan may then be half filled, so the caller must not use it.
// `parsed` is not const because operator[] on its values may insert.
std::string ReadBridgePlan(ParsedArgs& parsed, BridgePlan* plan)
{
    const DeviceArgs& opt = plan->opt;
    // Each option that is present counts as 1, so one test refuses both none (0) and a mixture,
    // such as --listen with --pty (2).
    const int sides = int(parsed.Has("--listen")) + int(parsed.Has("--connect")) + int(parsed.Has("--pty"));
    if (sides != 1)
        return "give one of --listen [HOST:]PORT, --connect HOST:PORT and --pty LINK";
    // One message covers a number out of range and the option given without --listen. The order
    // matters: ParseNumber writes to the plan only once --listen is known to be there, and without
    // --clients the default of 1 stands.
    if (parsed.Has("--clients") &&
        (!parsed.Has("--listen") || !ParseNumber(parsed.values["--clients"], 1, MAX_CLIENTS, &plan->clients)))
        return "bad number '" + parsed.values["--clients"] + "' for --clients (1 to " + std::to_string(MAX_CLIENTS) +
               ", with --listen)";
    if (parsed.Has("--idle-timeout") &&
        (!parsed.Has("--listen") || !ParseNumber(parsed.values["--idle-timeout"], 1, MAX_IDLE_S, &plan->idleS)))
        return "bad number of seconds '" + parsed.values["--idle-timeout"] + "' for --idle-timeout (1 to " +
               std::to_string(MAX_IDLE_S) + ", with --listen)";
    if (parsed.Has("--connect")) {
        // Host and port are read only to find mistakes early and are then dropped. The plan keeps
        // the text, and CDialer::Create splits it again.
        std::string host;
        long port = 0;
        const std::string error = SplitConnectTarget(parsed.values["--connect"], &host, &port);
        if (!error.empty())
            return error;
        plan->connect = parsed.values["--connect"];
    }
    plan->rfc2217 = parsed.Has("--rfc2217");
    if (plan->rfc2217 && parsed.Has("--pty"))
        return "--rfc2217 serves TCP clients: give it with --listen [HOST:]PORT or --connect HOST:PORT";
    // RFC 2217 lets a client set speed, parity and modem lines, which only a serial device has.
    // This relies on plan->opt being filled before the call.
    if (plan->rfc2217 && ClassOfRequest(opt.def.type) != DeviceClass::Serial)
        return "--rfc2217 needs a serial line, not '" + opt.def.def + "'";
    if (parsed.Has("--allow")) {
        if (!parsed.Has("--listen"))
            return "--allow limits TCP clients: give it with --listen [HOST:]PORT";
        // The parsed list serves only as a check; the plan carries the text and the listening side
        // parses it again. An empty value must be refused here, because an empty `allow` in the
        // plan means that every client is accepted.
        std::vector<CCidr> allow;
        const std::string error = parsed.values["--allow"].empty()
                                      ? "no network for --allow (A.B.C.D/BITS)"
                                      : ParseAllowList(parsed.values["--allow"], &allow);
        if (!error.empty())
            return error;
        plan->allow = parsed.values["--allow"];
    }
    plan->listen = parsed.Has("--listen") ? parsed.values["--listen"] : "";
    plan->pty = parsed.Has("--pty") ? parsed.values["--pty"] : "";
    return "";
}

// The listener or the pseudo-terminal, the log, and the side over them.
struct CBridgeEnds::Impl {
    Impl(const BridgePlan& plan, std::string label) : plan(plan), label(std::move(label)) {}
    ~Impl()
    {
        if (listener >= 0)
            close(listener);
    }
    BridgePlan plan;
    // Declared before dialer and log because members are initialised in the order of declaration
    // and both are built from it.
    std::string label;
    // Stays -1 with --connect and --pty. Attach and Describe rely on that: once --connect is ruled
    // out, a negative listener means the pseudo-terminal.
    int listener = -1;
    std::string name;
    LinkedPty pty;
    CDialer dialer{label};
    // Its messages name the command or the serve line.
    LogFile log{label.c_str()};
    // Declared last so that it is destroyed first among the members: it works with the log and
    // with the dialer or the pseudo-terminal above.
    std::unique_ptr<BridgeSide> side;
};

CBridgeEnds::CBridgeEnds(const BridgePlan& plan, std::string label) : m_impl(new Impl(plan, std::move(label))) {}

// Defined here and not in the header, because unique_ptr can delete an Impl only where the type is
// complete.
CBridgeEnds::~CBridgeEnds() = default;

int CBridgeEnds::Create(std::string* error)
{
    Impl& m = *m_impl;
    const DeviceArgs& opt = m.plan.opt;
    // Exactly one end is created, and before the log: when the port is taken or the address is
    // wrong, the log file is not opened at all.
    const int status = !m.plan.listen.empty()    ? Listen(m.plan.listen, &m.listener, &m.name, error)
                       : !m.plan.connect.empty() ? m.dialer.Create(m.plan.connect, error)
                                                 : m.pty.Create(m.plan.pty, error);
    if (status != EXIT_OK)
        return status;
    if (!opt.log.empty() && !m.log.Open(opt.log, opt.hex, opt.timestamp, error))
        return EXIT_FAILED;
    return EXIT_OK;
}

Side& CBridgeEnds::Attach(FILE* out, Link& line)
{
    Impl& m = *m_impl;
    rfc2217::IComPort* port = m.plan.rfc2217 ? &line.Settings() : nullptr;
    if (!m.plan.connect.empty()) {
        m.side.reset(new ListenSide(out, m.plan.opt, m.log, m.dialer, port, m.label));
        return *m.side;
    }
    if (m.listener < 0) {
        m.side.reset(new PtySide(out, m.plan.opt, m.log, m.pty));
        return *m.side;
    }
    m.side.reset(new ListenSide(out, m.plan.opt, m.log, m.listener, static_cast<std::size_t>(m.plan.clients),
                                m.plan.idleS * 1000LL, port, m.label,
                                m.plan.allow));
    return *m.side;
}

std::string CBridgeEnds::Describe(const Link& line) const
{
    const Impl& m = *m_impl;
    const std::string telnet = m.plan.rfc2217 ? ", speaking RFC 2217" : "";
    if (!m.plan.connect.empty())
        return line.Target() + " dialling out to " + m.dialer.Name() + telnet;
    if (m.listener < 0)
        return line.Target() + " on " + m.pty.SlavePath() + " (" + m.plan.pty + ")";
    const long clients = m.plan.clients;
    return line.Target() + " on " + m.name + ", " +
           (clients == 1 ? "one client" : "up to " + std::to_string(clients) + " clients") + " at a time" + telnet;
}

void CBridgeEnds::Finish()
{
    // There is no side when the device could not be opened, since Attach was not called then. The
    // reset lets a second call do nothing.
    if (m_impl->side)
        m_impl->side->Finish();
    m_impl->side.reset();
}

int RunBridge(Session& session, const Args& args)
{
    ParsedArgs parsed;
    BridgePlan plan;
    // A status of 0 or more means that the command is already done and ends with it; a negative
    // one means carry on.
    const int early = ReadDeviceCommand("bridge", BRIDGE_USAGE, session, args, BridgeOptions(), &parsed, &plan.opt);
    if (early >= 0)
        return early;
    const std::string problem = ReadBridgePlan(parsed, &plan);
    if (!problem.empty())
        return Fail("bridge", problem, EXIT_USAGE);
    // The ends are made before the device is opened, so a port in use or an existing LINK is
    // reported without touching the device.
    CBridgeEnds ends(plan, "bridge");
    std::string error;
    const int status = ends.Create(&error);
    if (status != EXIT_OK)
        return Fail("bridge", error, status);
    // Stays EXIT_FAILED when the device does not open, because Serve is the only thing that
    // changes it.
    int result = EXIT_FAILED;
    {
        // The inner block sets the order of the end: Finish destroys the side while the line it
        // refers to still exists, then `opened` goes, and `ends` last of all.
        OpenedDevice opened("bridge", session, plan.opt);
        if (opened.Ok()) {
            Side& side = ends.Attach(session.Out(), opened.Line());
            Say("bridge", ends.Describe(opened.Line()));
            result = Serve(opened.Line(), side, plan.opt.reconnect, opened.StopFd());
        }
        ends.Finish();
    }
    return result;
}
