// Measures the module as a host uses it (dlopen, ISerBase) beside raw system
// calls, libserialport and Boost.Asio doing the same job on the same kind of
// descriptor, in rotating order, and prints medians and ratios to the raw
// baseline of the same round.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Contenders.h"
#include "Harness.h"
#include "Instr.h"
#include "Module.h"
#include "Peers.h"
#include "Probe.h"
#include "hooks.h"

using namespace bench;

namespace {

const std::size_t CHUNK = 4096;
const double NaN = std::nan("");

struct Params {
    bool quick = false;
    int rounds = 21;
    int ptyTrips = 3000;
    int tcpTrips = 5000;
    std::size_t bulk = 16u << 20;
    int datagrams = 20000;
    int lookups = 200000;
    int probeOps = 200;
    int turnSeconds = 120;
    int readyBatches = 200;
};

// Reads of 8 bytes per batch of queued input: 2 KiB, well within a
// pseudo-terminal's input buffer.
const int READY_READS = 256;

enum class Job { RoundTrip, BulkTx, BulkRx, Datagram, ReadReady };

struct Contender {
    std::string name;
    std::unique_ptr<Stream> stream;
    std::string skip;     // why it did not run
    std::string failure;  // why it stopped
    std::vector<double> ns;  // per round: ns per operation, NaN when missing
};

struct Case {
    std::string title;
    Job job;
    int count = 0;  // round trips or datagrams per turn
    std::vector<Contender> contenders;  // the first is the raw baseline
    std::string skip;
    double limit = 1.05;  // the module's goal for times, as a ratio to raw
    // ReadReady: the pty master that queues the input, and a slave
    // descriptor that shows how much is queued.
    int feedFd = -1;
    int queueFd = -1;
};

struct Report {
    FILE* out = stdout;
    bool failed = false;
    std::vector<std::string> rows;
};

Params g_params;
Report g_report;
std::string g_nsSkip;  // why libserialport cannot have a serial node name

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

std::string Fmt(const char* format, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// ---- one turn --------------------------------------------------------------

bool WriteFull(Stream& s, const unsigned char* data, std::size_t len, const Deadline& deadline)
{
    std::size_t sent = 0;
    while (sent < len) {
        const long n = s.Write(data + sent, len - sent);
        if (n <= 0 || deadline.Passed())
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Zero from a Read is the contender's own time-out: try again until the
// turn's deadline.
bool ReadFull(Stream& s, unsigned char* buf, std::size_t len, std::size_t chunk, const Deadline& deadline)
{
    std::size_t got = 0;
    while (got < len) {
        const std::size_t want = len - got < chunk ? len - got : chunk;
        const long n = s.Read(buf + (chunk >= len ? got : 0), want);
        if (n < 0 || deadline.Passed())
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool RoundTrips(Stream& s, int count, const Deadline& deadline, std::string* why)
{
    unsigned char out[8];
    unsigned char in[8];
    for (int i = 0; i < count; ++i) {
        for (unsigned j = 0; j < sizeof out; ++j)
            out[j] = static_cast<unsigned char>(i * 8 + j);
        if (!WriteFull(s, out, sizeof out, deadline) || !ReadFull(s, in, sizeof in, sizeof in, deadline)) {
            *why = "round trip " + std::to_string(i) + " failed or timed out";
            return false;
        }
        if (std::memcmp(in, out, sizeof in) != 0) {
            *why = "echo differs from what was sent";
            return false;
        }
    }
    return true;
}

// Queues one batch of input on the line and waits until all of it is there.
bool FeedLine(const Case& c, const Deadline& deadline)
{
    unsigned char data[READY_READS * 8];
    for (std::size_t i = 0; i < sizeof data; ++i)
        data[i] = static_cast<unsigned char>(i);
    if (!WriteAll(c.feedFd, data, sizeof data, nullptr))
        return false;
    int queued = 0;
    while (ioctl(c.queueFd, FIONREAD, &queued) == 0 && queued < static_cast<int>(sizeof data)) {
        if (deadline.Passed())
            return false;
        usleep(50);
    }
    return queued >= static_cast<int>(sizeof data);
}

// Reads of 8 bytes with the input already queued; only the reads are timed.
bool ReadsReady(const Case& c, Stream& s, const Deadline& deadline, double* ns)
{
    int64_t spent = 0;
    unsigned char in[8];
    for (int b = 0; b < c.count; ++b) {
        if (!FeedLine(c, deadline))
            return false;
        const int64_t t0 = NowNs();
        for (int i = 0; i < READY_READS; ++i) {
            if (s.Read(in, sizeof in) != static_cast<long>(sizeof in))
                return false;
        }
        spent += NowNs() - t0;
    }
    *ns = static_cast<double>(spent) / (static_cast<double>(c.count) * READY_READS);
    return true;
}

// Runs one contender's turn; `ns` per operation (a whole transfer in bulk).
bool Turn(const Case& c, Stream& s, double* ns, std::string* why, bool* openFailed)
{
    *openFailed = false;
    if (!s.Open(why)) {
        *openFailed = true;
        return false;
    }
    Deadline deadline(g_params.turnSeconds * 1000 - 5000);
    std::vector<unsigned char> buf(CHUNK);
    for (std::size_t i = 0; i < buf.size(); ++i)
        buf[i] = static_cast<unsigned char>(i * 13 + 5);
    bool ok = true;
    int64_t t0 = 0;
    int64_t t1 = 0;
    switch (c.job) {
    case Job::RoundTrip:
        ok = RoundTrips(s, 5, deadline, why);  // warm-up
        t0 = NowNs();
        ok = ok && RoundTrips(s, c.count, deadline, why);
        t1 = NowNs();
        *ns = static_cast<double>(t1 - t0) / c.count;
        break;
    case Job::BulkTx: {
        t0 = NowNs();
        for (std::size_t sent = 0; ok && sent < g_params.bulk; sent += CHUNK)
            ok = WriteFull(s, buf.data(), CHUNK, deadline);
        unsigned char ack = 0;
        ok = ok && ReadFull(s, &ack, 1, 1, deadline);
        t1 = NowNs();
        if (!ok)
            *why = "bulk write failed or timed out";
        *ns = static_cast<double>(t1 - t0);
        break;
    }
    case Job::BulkRx: {
        const unsigned char request = 'R';
        t0 = NowNs();
        ok = WriteFull(s, &request, 1, deadline) && ReadFull(s, buf.data(), g_params.bulk, CHUNK, deadline);
        t1 = NowNs();
        if (!ok)
            *why = "bulk read failed or timed out";
        *ns = static_cast<double>(t1 - t0);
        break;
    }
    case Job::ReadReady:
        ok = ReadsReady(c, s, deadline, ns);
        if (!ok)
            *why = "a read with data queued failed or came short";
        break;
    case Job::Datagram:
        t0 = NowNs();
        for (int i = 0; ok && i < c.count; ++i)
            ok = s.Write(buf.data(), 64) == 64 && !deadline.Passed();
        t1 = NowNs();
        if (!ok)
            *why = "send failed";
        *ns = static_cast<double>(t1 - t0) / c.count;
        break;
    }
    s.Close();
    return ok;
}

// ---- rounds and the table ----------------------------------------------------

void RunCase(Case& c)
{
    std::fprintf(stderr, "tqser_bench: %s\n", c.title.c_str());
    const std::size_t n = c.contenders.size();
    for (Contender& k : c.contenders)
        k.ns.assign(static_cast<std::size_t>(g_params.rounds), NaN);
    for (int r = 0; r < g_params.rounds; ++r) {
        for (std::size_t step = 0; step < n; ++step) {
            Contender& k = c.contenders[(step + static_cast<std::size_t>(r)) % n];
            if (!k.stream || !k.skip.empty() || !k.failure.empty())
                continue;
            double ns = NaN;
            std::string why;
            bool openFailed = false;
            WatchdogArm(c.title + " / " + k.name, g_params.turnSeconds);
            const bool ok = Turn(c, *k.stream, &ns, &why, &openFailed);
            WatchdogDisarm();
            if (ok)
                k.ns[static_cast<std::size_t>(r)] = ns;
            else if (openFailed)
                k.skip = "unavailable: " + why;
            else
                k.failure = why;
        }
    }
}

std::vector<double> Ratios(const Contender& a, const Contender& b)
{
    std::vector<double> v;
    for (std::size_t r = 0; r < a.ns.size() && r < b.ns.size(); ++r) {
        if (!std::isnan(a.ns[r]) && !std::isnan(b.ns[r]) && b.ns[r] > 0)
            v.push_back(a.ns[r] / b.ns[r]);
    }
    return v;
}

std::vector<double> Present(const std::vector<double>& v)
{
    std::vector<double> out;
    for (double x : v) {
        if (!std::isnan(x))
            out.push_back(x);
    }
    return out;
}

void Row(const std::string& cs, const std::string& who, const std::string& median, const std::string& ratio,
         const std::string& goal, const std::string& verdict)
{
    g_report.rows.push_back("| " + cs + " | " + who + " | " + median + " | " + ratio + " | " + goal + " | " + verdict + " |");
}

// The median and, over several rounds, the middle half of the rounds.
std::string Spread(const std::vector<double>& v)
{
    std::string text = Fmt("%.3f", Median(v));
    if (v.size() >= 4)
        text += Fmt(" (%.3f", Quantile(v, 0.25)) + Fmt("–%.3f)", Quantile(v, 0.75));
    return text;
}

// Round trips and datagrams: time per operation, ratio of times (lower is
// better). Bulk: throughput, ratio of throughputs (higher is better).
void Tabulate(const Case& c, const std::string& moduleGoal)
{
    const bool bulk = c.job == Job::BulkTx || c.job == Job::BulkRx;
    const Contender& raw = c.contenders.front();
    bool first = true;
    for (const Contender& k : c.contenders) {
        const std::string title = first ? c.title : "";
        first = false;
        const bool isModule = k.name.compare(0, 6, "module") == 0;
        const std::string goal = isModule ? moduleGoal : (&k == &raw ? "baseline" : "");
        if (!k.skip.empty() || !k.stream) {
            Row(title, k.name, "skipped", "", goal, k.skip.empty() ? "not built" : k.skip);
            continue;
        }
        if (!k.failure.empty()) {
            Row(title, k.name, "failed", "", goal, k.failure);
            g_report.failed = true;
            continue;
        }
        const std::vector<double> ns = Present(k.ns);
        if (ns.empty()) {
            Row(title, k.name, "no data", "", goal, "");
            continue;
        }
        const double med = Median(ns);
        std::string median;
        if (bulk)
            median = Fmt("%.1f MiB/s", static_cast<double>(g_params.bulk) / (1 << 20) / (med / 1e9));
        else
            median = Fmt("%.2f µs", med / 1000.0);
        std::vector<double> ratios = Ratios(k, raw);
        if (bulk) {
            for (double& x : ratios)
                x = 1.0 / x;
        }
        std::string ratio = ratios.empty() ? "" : Spread(ratios);
        std::string verdict;
        if (isModule && !ratios.empty() && !moduleGoal.empty()) {
            const double m = Median(ratios);
            const bool met = bulk ? m >= 0.90 : m <= c.limit;
            verdict = met ? "met" : "missed";
        }
        Row(title, k.name, median, ratio, goal, verdict);
    }
}

// The module against each peer on the same round.
void PeerRatios(const Case& c)
{
    const Contender* module = nullptr;
    for (const Contender& k : c.contenders) {
        if (k.name.compare(0, 6, "module") == 0)
            module = &k;
    }
    if (!module)
        return;
    for (const Contender& k : c.contenders) {
        if (&k == module || &k == &c.contenders.front())
            continue;
        const std::vector<double> r = Ratios(*module, k);
        const std::string who = "module / " + k.name;
        if (r.empty()) {
            Row("", who, "", "", "< 1.0", "no data (" + (k.skip.empty() ? k.failure : k.skip) + ")");
            continue;
        }
        const double m = Median(r);
        Row("", who, "", Spread(r), "< 1.0", m < 1.0 ? "met" : "missed");
    }
}

// ---- the cases ----------------------------------------------------------------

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
        if (!g_nsSkip.empty()) {
            m_why = g_nsSkip;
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
    const std::string& Path() const { return m_path; }
    const std::string& Why() const { return m_why; }

private:
    std::string m_path;
    std::string m_why;
};

Contender Make(const std::string& name, std::unique_ptr<Stream> s, const std::string& skip = "")
{
    Contender k;
    k.name = name;
    k.stream = std::move(s);
    k.skip = skip;
    return k;
}

void PtyCase(kit::Module& module, const std::string& title, Job job, PeerMode mode, const std::string& goal)
{
    PtyPeer pty(mode, g_params.bulk);
    Case c;
    c.title = title;
    c.job = job;
    c.count = g_params.ptyTrips;
    const std::string def = pty.ModuleDef();
    if (!pty.Ok() || def.empty()) {
        Row(title, "all", "skipped", "", "", "no pseudo-terminal pair: " + std::string(std::strerror(errno)));
        return;
    }
    SerialNode node(pty.SlavePath());
    ISerBase* dev = module.Manager()->GetSer(def.c_str(), 0);
    c.contenders.push_back(Make("raw write+poll+read", RawTty(pty.SlavePath())));
    c.contenders.push_back(Make("module serial", ModuleStream(dev, def, 100)));
    if (node.Path().empty())
        c.contenders.push_back(Make("libserialport", nullptr, "skipped: " + node.Why()));
    else
        c.contenders.push_back(Make("libserialport", SerialPortTty(node.Path())));
    c.contenders.push_back(Make("Boost.Asio serial_port", AsioTty(pty.SlavePath())));
    RunCase(c);
    Tabulate(c, goal);
    if (job == Job::RoundTrip)
        PeerRatios(c);
}

// The module's serial Read beside poll and read, with the bytes already
// on the line: what the module adds to the plainest read.
void ReadyCase(kit::Module& module)
{
    const std::string title = "pty Read, data ready, 8 B";
    PtyPeer pty(PeerMode::Echo, 0);
    const std::string def = pty.ModuleDef();
    if (!pty.Ok() || def.empty()) {
        Row(title, "all", "skipped", "", "", "no pseudo-terminal pair: " + std::string(std::strerror(errno)));
        return;
    }
    Case c;
    c.title = title;
    c.job = Job::ReadReady;
    c.count = g_params.readyBatches;
    c.limit = 1.03;
    c.feedFd = pty.Master();
    c.queueFd = pty.Anchor();
    ISerBase* dev = module.Manager()->GetSer(def.c_str(), 0);
    c.contenders.push_back(Make("raw poll+read", RawTty(pty.SlavePath())));
    c.contenders.push_back(Make("module serial", ModuleStream(dev, def, 100)));
    RunCase(c);
    Tabulate(c, "≤ 1.03");
}

void TcpCase(kit::Module& module, const std::string& title, Job job, PeerMode mode, const std::string& goal)
{
    TcpPeer tcp(mode, g_params.bulk);
    if (!tcp.Ok()) {
        Row(title, "all", "skipped", "", "", Errno("no loopback listener"));
        return;
    }
    Case c;
    c.title = title;
    c.job = job;
    c.count = g_params.tcpTrips;
    const std::string def = "127.0.0.1:" + std::to_string(tcp.Port());
    ISerBase* dev = module.Manager()->GetSer(def.c_str(), SER_KIND_NET + tcp.Port());
    c.contenders.push_back(Make("raw send+poll+recv", RawSocket(tcp.Port(), false)));
    c.contenders.push_back(Make("module TCP client", ModuleStream(dev, def, 1000)));
    c.contenders.push_back(Make("Boost.Asio tcp::socket (no time-out)", AsioTcp(tcp.Port())));
    RunCase(c);
    Tabulate(c, goal);
}

void UdpCase(kit::Module& module)
{
    UdpSink udp;
    const std::string title = "UDP unicast, 64 B datagrams";
    if (!udp.Ok()) {
        Row(title, "all", "skipped", "", "", Errno("no loopback receiver"));
        return;
    }
    Case c;
    c.title = title;
    c.job = Job::Datagram;
    c.count = g_params.datagrams;
    const std::string def = "u127.0.0.1:" + std::to_string(udp.Port());
    ISerBase* dev = module.Manager()->GetSer(def.c_str(), SER_KIND_NET + udp.Port());
    c.contenders.push_back(Make("raw send (connected)", RawSocket(udp.Port(), true)));
    c.contenders.push_back(Make("module UDP unicast", ModuleStream(dev, def, 1000)));
    // What the module's Write does: the address named again on a connected socket.
    c.contenders.push_back(Make("raw sendto with the address", RawSocket(udp.Port(), true, true)));
    RunCase(c);
    Tabulate(c, "");
}

// GetSer of the last of 8 registered serial devices, on a fresh manager.
void LookupCase(kit::Module& module)
{
    const std::string title = "GetSer of a registered device among 8";
    std::fprintf(stderr, "tqser_bench: %s\n", title.c_str());
    module.FreeManager();
    ISerManager* manager = module.Manager();
    std::string def;
    ISerBase* target = nullptr;
    for (int port = 1; port <= 8; ++port) {
        def = "ttyS" + std::to_string(port) + ":115200,N,8,1";
        target = manager->GetSer(def.c_str(), 0);
    }
    const int type = SER_KIND_COM + 8;
    struct Way {
        const char* name;
        const char* def;
        int type;
    };
    const Way ways[] = {{"module, by definition (type 0)", def.c_str(), 0},
                        {"module, by identifier", nullptr, type}};
    bool first = true;
    for (const Way& w : ways) {
        const std::string rowTitle = first ? title : "";
        first = false;
        if (!target || manager->GetSer(w.def, w.type) != target) {
            Row(rowTitle, w.name, "failed", "", "", "GetSer gave another device");
            g_report.failed = true;
            continue;
        }
        std::vector<double> ns;
        uintptr_t sink = 0;
        for (int r = 0; r < g_params.rounds; ++r) {
            const int64_t t0 = NowNs();
            for (int i = 0; i < g_params.lookups; ++i)
                sink ^= reinterpret_cast<uintptr_t>(manager->GetSer(w.def, w.type));
            ns.push_back(static_cast<double>(NowNs() - t0) / g_params.lookups);
        }
        const unsigned long before = bench_allocs();
        bench_count_allocs(1);
        for (int i = 0; i < 100; ++i)
            sink ^= reinterpret_cast<uintptr_t>(manager->GetSer(w.def, w.type));
        bench_count_allocs(0);
        const double allocs = static_cast<double>(bench_allocs() - before) / 100;
        Row(rowTitle, w.name, Fmt("%.1f ns", Median(ns)), "", "",
            Fmt("%.2f allocations per call", allocs) + (sink == 1 ? " " : ""));
    }
    module.FreeManager();
}

// System calls a TCP Read makes beyond poll and recv to block SIGPIPE
// around its two lines: rt_sigprocmask to block and to unblock.
const double TCP_READ_GUARD_SYSCALLS = 2;

// ---- calls per Read and Write ------------------------------------------------------

std::string Breakdown(const CallCounts& c, double* total, double* diag)
{
    std::string text;
    *total = 0;
    *diag = 0;
    for (const auto& s : c.syscalls) {
        const double per = static_cast<double>(s.second) / static_cast<double>(c.calls);
        if (s.first == "write(stdout)")
            *diag += per;
        else
            *total += per;
        text += (text.empty() ? "" : ", ") + s.first + " " + Fmt("%.2f", per);
    }
    return text.empty() ? "none" : text;
}

void CountsTable(const std::string& self, const std::string& modulePath, kit::Module& module)
{
    std::fprintf(stderr, "tqser_bench: system calls and allocations per call\n");
    struct Goal {
        const char* dev;
        const char* call;
        double syscalls;
        const char* label;
    };
    const Goal goals[] = {{"serial", "Write", 1, "serial Write"}, {"serial", "Read", 2, "serial Read"},
                          {"tcp", "Write", 1, "TCP Write"},       {"tcp", "Read", 2 + TCP_READ_GUARD_SYSCALLS, "TCP Read"},
                          {"udp", "Write", 1, "UDP unicast Write"}};

    ProbeResult traced;
    std::string why;
    WatchdogArm("strace probe", 150);
    const bool haveTrace = CountSyscalls(self, modulePath, g_params.probeOps, &traced, &why);
    WatchdogDisarm();
    WatchdogArm("allocation probe", 60);
    const ProbeResult counted = ProbeModule(module, g_params.probeOps, false);
    WatchdogDisarm();

    bool first = true;
    for (const Goal& g : goals) {
        const std::string title = first ? "system calls per call (strace -f)" : "";
        first = false;
        const std::string goal = Fmt("%.0f", g.syscalls) + (std::strcmp(g.dev, "serial") && !std::strcmp(g.call, "Read") ? " + output" : "");
        const auto gone = counted.unavailable.find(g.dev);
        if (gone != counted.unavailable.end()) {
            Row(title, g.label, "skipped", "", goal, gone->second);
            continue;
        }
        if (!haveTrace) {
            Row(title, g.label, "skipped", "", goal, why);
            continue;
        }
        const auto dev = traced.counts.find(g.dev);
        if (dev == traced.counts.end() || dev->second.find(g.call) == dev->second.end()) {
            Row(title, g.label, "no data", "", goal, "");
            continue;
        }
        const CallCounts& c = dev->second.at(g.call);
        double total = 0;
        double diag = 0;
        const std::string detail = Breakdown(c, &total, &diag);
        const std::string median = Fmt("%.2f", total) + (diag > 0 ? Fmt(" + %.3f output", diag) : "");
        const bool met = total <= g.syscalls + 0.005;
        g_report.failed = g_report.failed || !met;
        Row(title, g.label, median, "", goal,
            std::string(met ? "met" : "missed") + " (" + detail + "; " + std::to_string(c.calls) + " calls)");
    }
    first = true;
    for (const Goal& g : goals) {
        const std::string title = first ? "heap allocations per call" : "";
        first = false;
        const auto gone = counted.unavailable.find(g.dev);
        if (gone != counted.unavailable.end()) {
            Row(title, g.label, "skipped", "", "0", gone->second);
            if (gone->second.compare(0, 11, "unavailable") != 0)
                g_report.failed = true;
            continue;
        }
        const auto dev = counted.counts.find(g.dev);
        if (dev == counted.counts.end() || dev->second.find(g.call) == dev->second.end()) {
            Row(title, g.label, "no data", "", "0", "");
            continue;
        }
        const CallCounts& c = dev->second.at(g.call);
        const double per = static_cast<double>(c.allocs) / static_cast<double>(c.calls);
        g_report.failed = g_report.failed || c.allocs != 0;
        Row(title, g.label, Fmt("%.3f", per), "", "0", std::string(c.allocs == 0 ? "met" : "missed") + " (" +
            std::to_string(c.calls) + " calls)");
    }
}

// ---- instructions per operation ----------------------------------------------

std::string InstrCell(double v)
{
    return v < 0 ? "—" : Fmt("%.0f", v);
}

std::vector<std::string> InstrTable(const std::string& self, const std::string& modulePath)
{
    std::fprintf(stderr, "tqser_bench: instructions per operation (callgrind)\n");
    std::vector<std::string> lines;
    std::vector<InstrRow> rows;
    std::string why;
    if (!CountInstructions(self, modulePath, &rows, &why)) {
        lines.push_back("instructions per operation: not counted: " + why);
        g_report.failed = true;
        return lines;
    }
    lines.push_back("| operation | module | raw | budget | result |");
    lines.push_back("|---|---|---|---|---|");
    for (const InstrRow& r : rows) {
        std::string result;
        if (r.limit >= 0)
            result = r.module < 0 ? "not measured" : r.module <= r.limit ? "met" : "over";
        if (!r.note.empty())
            result += (result.empty() ? "" : ": ") + r.note;
        if (OverBudget(r))
            g_report.failed = true;
        lines.push_back("| " + r.op + " | " + InstrCell(r.module) + " | " + InstrCell(r.raw) + " | " + r.budget +
                        " | " + result + " |");
    }
    return lines;
}

void PrintInstr(FILE* f, const std::vector<std::string>& lines)
{
    std::fprintf(f, "\nUser-space instructions per operation (callgrind, counted around the measured loops "
                    "only; raw: the plainest code making the same system calls):\n\n");
    for (const std::string& line : lines)
        std::fprintf(f, "%s\n", line.c_str());
}

// ---- set-up -------------------------------------------------------------------------

std::string SelfPath()
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("/proc/self/exe");
}

// A private mount namespace, so that bind mounts stay inside this process.
std::string PrivateMounts()
{
    if (geteuid() != 0)
        return "needs root for a private mount namespace";
    if (unshare(CLONE_NEWNS) != 0)
        return Errno("unshare(CLONE_NEWNS)");
    // Without this, a bind mount could propagate to the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Errno("mount --make-rprivate /");
    return std::string();
}

void Usage()
{
    std::fprintf(stderr,
                 "usage: tqser_bench [--quick | --instructions] [--rounds N] [--module PATH]\n"
                 "  --quick    a few iterations of each case (CI), no timings to trust\n"
                 "  --instructions  only the instructions per operation, checked against\n"
                 "             their budgets (needs valgrind)\n"
                 "  --rounds N rounds of rotating contenders (default 21, quick 2)\n"
                 "  --module   the module to load (default: tqSer.so above this program)\n");
}

int Run(const std::string& modulePath)
{
    // The table goes to the original standard output; the module's
    // diagnostic lines go to /dev/null, as a logging host would have them.
    const int saved = dup(STDOUT_FILENO);
    FILE* out = saved >= 0 ? fdopen(saved, "w") : nullptr;
    g_report.out = out ? out : stderr;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0)
        dup2(null, STDOUT_FILENO);

    const CpuPair cpus = PickCpus();
    PinThisThread(cpus.main);

    kit::Module module;
    if (!module.Load(modulePath)) {
        std::fprintf(g_report.out, "tqser_bench: cannot load %s: %s\n", modulePath.c_str(), module.Error().c_str());
        return 1;
    }

    const int64_t start = NowNs();
    LookupCase(module);
    ReadyCase(module);
    PtyCase(module, "pty round trip, 8 B", Job::RoundTrip, PeerMode::Echo, "≤ 1.05");
    PtyCase(module, "pty bulk write, " + std::to_string(g_params.bulk >> 10) + " KiB in 4 KiB", Job::BulkTx,
            PeerMode::Sink, "≥ 0.90");
    PtyCase(module, "pty bulk read, " + std::to_string(g_params.bulk >> 10) + " KiB", Job::BulkRx,
            PeerMode::Source, "≥ 0.90");
    TcpCase(module, "TCP round trip, 8 B", Job::RoundTrip, PeerMode::Echo, "≤ 1.05");
    TcpCase(module, "TCP bulk write, " + std::to_string(g_params.bulk >> 10) + " KiB in 4 KiB", Job::BulkTx,
            PeerMode::Sink, "≥ 0.90");
    TcpCase(module, "TCP bulk read, " + std::to_string(g_params.bulk >> 10) + " KiB", Job::BulkRx,
            PeerMode::Source, "≥ 0.90");
    UdpCase(module);
    CountsTable(SelfPath(), modulePath, module);
    // Quick runs leave it to the bench_instructions test.
    std::vector<std::string> instr;
    if (!g_params.quick)
        instr = InstrTable(SelfPath(), modulePath);
    const double seconds = static_cast<double>(NowNs() - start) / 1e9;

    FILE* f = g_report.out;
    std::fprintf(f, "\ntqser_bench: %s run, %d rounds in rotating order, ", g_params.quick ? "quick" : "full",
                 g_params.rounds);
    if (cpus.main >= 0)
        std::fprintf(f, "benchmark thread on CPU %d, peers on CPU %d", cpus.main, cpus.peer);
    else
        std::fprintf(f, "not pinned (one CPU)");
    std::fprintf(f, ", %.1f s%s\n", seconds, g_params.quick ? " (quick: timings are not meaningful)" : "");
    std::fprintf(f, "Ratios are medians over rounds against the raw baseline of the same round (in brackets: "
                    "the middle half of the rounds): times for round trips and datagrams (lower is better), "
                    "throughputs for bulk (higher is better).\n\n");
    std::fprintf(f, "| case | contender | median | ratio to raw | goal | result |\n|---|---|---|---|---|---|\n");
    for (const std::string& row : g_report.rows)
        std::fprintf(f, "%s\n", row.c_str());
    if (!instr.empty())
        PrintInstr(f, instr);
    std::fflush(f);
    return g_report.failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string modulePath = kit::ExeDir() + "/../" + kit::MODULE_FILE;
    bool probe = false;
    bool instrOnly = false;
    bool instrChild = false;
    int rounds = 0;
    int ops = 200;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick")
            g_params.quick = true;
        else if (a == "--probe")
            probe = true;
        else if (a == "--instructions")
            instrOnly = true;
        else if (a == "--count-instructions")
            instrChild = true;
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (a == "--module" && i + 1 < argc)
            modulePath = argv[++i];
        else if (a == "--ops" && i + 1 < argc)
            ops = std::atoi(argv[++i]);
        else {
            Usage();
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    if (probe)
        return ProbeMain(modulePath, ops > 0 ? ops : 200);
    if (instrChild)
        return InstrMain(modulePath);
    if (instrOnly) {
        const std::vector<std::string> lines = InstrTable(SelfPath(), modulePath);
        PrintInstr(stdout, lines);
        return g_report.failed ? 1 : 0;
    }
    if (g_params.quick) {
        g_params.rounds = 2;
        g_params.ptyTrips = 20;
        g_params.tcpTrips = 20;
        g_params.bulk = 256u << 10;
        g_params.datagrams = 200;
        g_params.lookups = 1000;
        g_params.probeOps = 20;
        g_params.readyBatches = 2;
        g_params.turnSeconds = 30;
    }
    if (rounds > 0)
        g_params.rounds = rounds;

    // Everything runs in a child with its own mount namespace; the machine's
    // mounts are never touched.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        g_nsSkip = PrivateMounts();
        std::fflush(nullptr);
        _exit(Run(modulePath));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    std::fprintf(stderr, "tqser_bench: ended by signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return 1;
}
