// The stream cases as a table: each row is one measure over one kind of
// line, each entrant one way of moving its bytes. A new contender is an
// entrant named in the rows that it joins; a new measure is a row.

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Contenders.h"
#include "Measures.h"
#include "Peers.h"
#include "Rounds.h"
#include "Table.h"

namespace bench {

namespace {

// A serial node name that libserialport recognises (it looks the name up in
// sysfs), to bind the pseudo-terminal's slave over in the private namespace.
std::string SerialNodeName()
{
    DIR* d = opendir("/sys/class/tty");
    if (!d)
        return std::string();
    std::string serial;
    std::string console;
    int consoleNumber = -1;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        struct stat st;
        if (stat(("/dev/" + name).c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
            continue;
        if (name.compare(0, 4, "ttyS") == 0 && (serial.empty() || name > serial))
            serial = name;
        if (name.size() > 3 && name.compare(0, 3, "tty") == 0
            && name.find_first_not_of("0123456789", 3) == std::string::npos) {
            const int number = std::atoi(name.c_str() + 3);
            if (number > consoleNumber) {
                consoleNumber = number;
                console = name;
            }
        }
    }
    closedir(d);
    return serial.empty() ? console : serial;
}

// Bind-mounts the slave over a serial node name; only in the private mount
// namespace of this process.
class SerialNode {
public:
    explicit SerialNode(const std::string& slave)
    {
        if (!g_params.mountSkip.empty()) {
            m_why = g_params.mountSkip;
            return;
        }
        const std::string name = SerialNodeName();
        if (name.empty()) {
            m_why = "no tty name in /sys/class/tty with a node in /dev to stand in for";
            return;
        }
        const std::string path = "/dev/" + name;
        if (mount(slave.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            m_why = Errno("bind mount over " + path);
            return;
        }
        m_path = path;
    }
    ~SerialNode()
    {
        if (!m_path.empty())
            umount2(m_path.c_str(), MNT_DETACH);
    }
    SerialNode(const SerialNode&) = delete;
    SerialNode& operator=(const SerialNode&) = delete;
    const std::string& Path() const { return m_path; }
    const std::string& Why() const { return m_why; }

private:
    std::string m_path;
    std::string m_why;
};

// What a row's line offers its entrants: the pseudo-terminal's slave, or
// the loopback peer's port, and the module's device for it.
struct Site {
    std::string path;
    int port = 0;
    ISerBase* device = nullptr;
    std::string def;
    const SerialNode* node = nullptr;
    int feedFd = -1;
    int queueFd = -1;
};

// One contender: its name in the table and how it reaches the line; a null
// stream with `skip` set when it cannot.
struct Entrant {
    const char* name;
    std::unique_ptr<Stream> (*make)(const Site& site, std::string* skip);
};

const Entrant RAW_TTY = {"raw write+poll+read", [](const Site& s, std::string*) { return RawTty(s.path); }};
const Entrant RAW_TTY_READ = {"raw poll+read", [](const Site& s, std::string*) { return RawTty(s.path); }};
const Entrant MODULE_SERIAL = {"module serial",
                               [](const Site& s, std::string*) { return ModuleStream(s.device, s.def, 100); }};
const Entrant SERIALPORT = {"libserialport", [](const Site& s, std::string* skip) {
                                if (s.node->Path().empty()) {
                                    *skip = "skipped: " + s.node->Why();
                                    return std::unique_ptr<Stream>();
                                }
                                return SerialPortTty(s.node->Path());
                            }};
const Entrant ASIO_TTY = {"Boost.Asio serial_port", [](const Site& s, std::string*) { return AsioTty(s.path); }};
const Entrant RAW_TCP = {"raw send+poll+recv", [](const Site& s, std::string*) { return RawSocket(s.port, false); }};
const Entrant MODULE_TCP = {"module TCP client",
                            [](const Site& s, std::string*) { return ModuleStream(s.device, s.def, 1000); }};
const Entrant ASIO_TCP = {"Boost.Asio tcp::socket (no time-out)",
                          [](const Site& s, std::string*) { return AsioTcp(s.port); }};
const Entrant RAW_UDP = {"raw send (connected)", [](const Site& s, std::string*) { return RawSocket(s.port, true); }};
const Entrant MODULE_UDP = {"module UDP unicast",
                            [](const Site& s, std::string*) { return ModuleStream(s.device, s.def, 1000); }};
// What the module's Write does: the address named again on a connected socket.
const Entrant RAW_UDP_ADDRESSED = {"raw sendto with the address",
                                   [](const Site& s, std::string*) { return RawSocket(s.port, true, true); }};

enum class Line { Pty, Tcp, Udp };

struct CaseRow {
    std::string title;
    Line line;
    Job job;
    PeerMode mode;
    std::string goal;  // the module's, checked; empty for none
    double limit;      // a time goal as a ratio to raw
    bool peerRatios;   // also the module against each peer
    std::vector<const Entrant*> entrants;  // the first is the raw baseline
};

std::vector<CaseRow> Rows()
{
    const std::string bulk = std::to_string(g_params.bulk >> 10) + " KiB";
    const std::vector<const Entrant*> tty = {&RAW_TTY, &MODULE_SERIAL, &SERIALPORT, &ASIO_TTY};
    const std::vector<const Entrant*> tcp = {&RAW_TCP, &MODULE_TCP, &ASIO_TCP};
    // The module's serial Read beside poll and read, with the bytes already
    // on the line: what the module adds to the plainest read.
    return {
        {"pty Read, data ready, 8 B", Line::Pty, Job::ReadReady, PeerMode::Echo, "≤ 1.03", 1.03, false,
         {&RAW_TTY_READ, &MODULE_SERIAL}},
        {"pty round trip, 8 B", Line::Pty, Job::RoundTrip, PeerMode::Echo, "≤ 1.05", 1.05, true, tty},
        {"pty bulk write, " + bulk + " in 4 KiB", Line::Pty, Job::BulkTx, PeerMode::Sink, "≥ 0.90", 1.05, false, tty},
        {"pty bulk read, " + bulk, Line::Pty, Job::BulkRx, PeerMode::Source, "≥ 0.90", 1.05, false, tty},
        {"TCP round trip, 8 B", Line::Tcp, Job::RoundTrip, PeerMode::Echo, "≤ 1.05", 1.05, false, tcp},
        {"TCP bulk write, " + bulk + " in 4 KiB", Line::Tcp, Job::BulkTx, PeerMode::Sink, "≥ 0.90", 1.05, false, tcp},
        {"TCP bulk read, " + bulk, Line::Tcp, Job::BulkRx, PeerMode::Source, "≥ 0.90", 1.05, false, tcp},
        {"UDP unicast, 64 B datagrams", Line::Udp, Job::Datagram, PeerMode::Echo, "", 1.05, false,
         {&RAW_UDP, &MODULE_UDP, &RAW_UDP_ADDRESSED}},
    };
}

int CountOf(const CaseRow& row)
{
    switch (row.job) {
    case Job::ReadReady: return g_params.readyBatches;
    case Job::Datagram: return g_params.datagrams;
    default: return row.line == Line::Pty ? g_params.ptyTrips : g_params.tcpTrips;
    }
}

bool Joins(const CaseRow& row, const Entrant* who)
{
    for (const Entrant* e : row.entrants) {
        if (e == who)
            return true;
    }
    return false;
}

void RunRow(const CaseRow& row, const Site& site)
{
    Case c;
    c.title = row.title;
    c.job = row.job;
    c.count = CountOf(row);
    c.limit = row.limit;
    c.feedFd = site.feedFd;
    c.queueFd = site.queueFd;
    for (const Entrant* e : row.entrants) {
        std::string skip;
        std::unique_ptr<Stream> stream = e->make(site, &skip);
        c.contenders.push_back(Make(e->name, std::move(stream), skip));
    }
    RunCase(c);
    Tabulate(c, row.goal);
    if (row.peerRatios)
        PeerRatios(c);
}

// A network row: `mode` is the definition's letter in front of the host.
void RunNet(kit::Module& module, const CaseRow& row, const char* mode, int port)
{
    Site site;
    site.port = port;
    site.def = mode + std::string("127.0.0.1:") + std::to_string(port);
    site.device = module.Manager()->GetSer(site.def.c_str(), SER_KIND_NET + port);
    RunRow(row, site);
}

void RunOnLine(kit::Module& module, const CaseRow& row)
{
    switch (row.line) {
    case Line::Pty: {
        PtyPeer pty(row.mode, g_params.bulk);
        const std::string def = pty.ModuleDef();
        if (!pty.Ok() || def.empty()) {
            Row(row.title, "all", "skipped", "", "", "no pseudo-terminal pair: " + std::string(std::strerror(errno)));
            return;
        }
        std::unique_ptr<SerialNode> node;
        if (Joins(row, &SERIALPORT))
            node.reset(new SerialNode(pty.SlavePath()));
        Site site;
        site.path = pty.SlavePath();
        site.def = def;
        site.device = module.Manager()->GetSer(def.c_str(), 0);
        site.node = node.get();
        site.feedFd = pty.Master();
        site.queueFd = pty.Anchor();
        RunRow(row, site);
        return;
    }
    case Line::Tcp: {
        TcpPeer tcp(row.mode, g_params.bulk);
        if (!tcp.Ok()) {
            Row(row.title, "all", "skipped", "", "", Errno("no loopback listener"));
            return;
        }
        RunNet(module, row, "", tcp.Port());
        return;
    }
    case Line::Udp: {
        UdpSink udp;
        if (!udp.Ok()) {
            Row(row.title, "all", "skipped", "", "", Errno("no loopback receiver"));
            return;
        }
        RunNet(module, row, "u", udp.Port());
        return;
    }
    }
}

}  // namespace

void StreamCases(kit::Module& module)
{
    for (const CaseRow& row : Rows())
        RunOnLine(module, row);
}

}  // namespace bench
