/*
 * Counts what a Write or Read of the module costs in heap allocations and system calls.
 * ProbeModule drives a serial, a TCP and a UDP device against local peers and counts allocations
 * in process. For system calls, CountSyscalls runs the program again under strace in its probe
 * mode, where ProbeMain makes the same calls with markers around them. ParseLog then credits the
 * logged lines between two markers to the device and call they name, so the text Mark writes and
 * the parsing there must change together.
 */
#include "Probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "Deadline.h"
#include "Harness.h"
#include "Peers.h"
#include "hooks.h"

namespace bench {

namespace {

const char MARK[] = "tqmark:";
const char END_MARK[] = "-";

// Runs the exchanges and files the counts in m_out, which it does not own. Fail removes a device's
// partial counts, so a failed probe leaves a reason and no half-finished figures.
class Prober {
public:
    Prober(ProbeResult* out, bool markers, int ops) : m_out(out), m_markers(markers), m_ops(ops) {}

    // Round trips of 8 bytes; every Write and Read call is counted.
    bool RoundTrips(const std::string& dev, ISerBase* device, int timeout)
    {
        unsigned char out[8];
        unsigned char in[8];
        // Rounds -3 to -1 are a warm-up: they make the same calls, unmarked and uncounted, so that
        // first-use costs stay out of the figures.
        for (int i = -3; i < m_ops; ++i) {
            const bool counted = i >= 0;
            for (unsigned j = 0; j < sizeof out; ++j)
                out[j] = static_cast<unsigned char>(i + j);
            // One limit of 2 s covers both halves of a trip. It is tested after each call returns,
            // so it can't interrupt a device that blocks inside one.
            const tq::CDeadline deadline = tq::CDeadline::InMs(2000);
            std::size_t sent = 0;
            while (sent < sizeof out) {
                const long n = Call(counted, dev, "Write", [&] {
                    return device->Write(out + sent, static_cast<int>(sizeof out - sent));
                });
                if (n <= 0 || deadline.Expired())
                    return Fail(dev, "Write failed");
                sent += static_cast<std::size_t>(n);
            }
            std::size_t got = 0;
            while (got < sizeof in) {
                const long n = Call(counted, dev, "Read", [&] {
                    return device->Read(in + got, static_cast<int>(sizeof in - got), timeout);
                });
                // Zero bytes just leads to another Read, which is counted as a further call; a
                // negative result or the expired deadline ends the probe.
                if (n < 0 || deadline.Expired())
                    return Fail(dev, "Read failed or timed out");
                got += static_cast<std::size_t>(n);
            }
        }
        return true;
    }

    bool Datagrams(const std::string& dev, ISerBase* device)
    {
        unsigned char out[64] = {};
        for (int i = -3; i < m_ops; ++i) {
            const long n = Call(i >= 0, dev, "Write", [&] { return device->Write(out, sizeof out); });
            // A datagram goes out whole or not at all, so a short count is a failure and not a
            // reason to send the rest.
            if (n != static_cast<long>(sizeof out))
                return Fail(dev, "Write failed");
        }
        return true;
    }

    bool Fail(const std::string& dev, const std::string& why)
    {
        m_out->unavailable[dev] = why;
        m_out->counts.erase(dev);
        return false;
    }

private:
    template <typename Fn>
    long Call(bool counted, const std::string& dev, const char* call, Fn fn)
    {
        if (!counted)
            return fn();
        // The order matters: building the marker text and looking up the counts entry allocate
        // memory themselves, so both stay outside the counted stretch. Only fn runs between the
        // two bench_count_allocs calls.
        Mark(dev + ":" + call);
        const unsigned long before = bench_allocs();
        bench_count_allocs(1);
        const long n = fn();
        bench_count_allocs(0);
        const unsigned long allocs = bench_allocs() - before;
        Mark(END_MARK);
        CallCounts& c = m_out->counts[dev][call];
        ++c.calls;
        c.allocs += allocs;
        return n;
    }

    // A failing write to no descriptor: one line in the trace, no effect.
    void Mark(const std::string& what)
    {
        if (!m_markers)
            return;
        const std::string text = MARK + what;
        const ssize_t rc = write(-1, text.data(), text.size());
        (void)rc;
    }

    ProbeResult* m_out;
    bool m_markers;
    int m_ops;
};

// why must come in empty. If it is still empty afterwards, the device is open, and the caller has
// to close it.
void Attach(ProbeResult* r, const char* dev, ISerBase* device, const std::string& def, std::string* why)
{
    if (!device)
        *why = "GetSer gave no device";
    else if (device->Open(def.c_str()) != 1)
        *why = "unavailable: Open(\"" + def + "\") returned 0";
    if (!why->empty())
        r->unavailable[dev] = *why;
}

}  // namespace

ProbeResult ProbeModule(kit::Module& module, int ops, bool markers)
{
    ProbeResult r;
    Prober probe(&r, markers, ops);
    {
        // Each block owns its peer, whose destructor joins the thread before the next device is
        // tried. A device that can't be set up gets a reason in unavailable, and the others still
        // run.
        PtyPeer pty(PeerMode::Echo, 0);
        const std::string def = pty.ModuleDef();
        std::string why;
        if (!pty.Ok() || def.empty())
            r.unavailable["serial"] = "no pseudo-terminal";
        else {
            ISerBase* dev = module.Manager()->GetSer(def.c_str(), 0);
            Attach(&r, "serial", dev, def, &why);
            if (why.empty()) {
                probe.RoundTrips("serial", dev, 100);
                dev->Close();
            }
        }
    }
    {
        TcpPeer tcp(PeerMode::Echo, 0);
        const std::string def = "127.0.0.1:" + std::to_string(tcp.Port());
        std::string why;
        if (!tcp.Ok())
            r.unavailable["tcp"] = "no loopback listener";
        else {
            ISerBase* dev = module.Manager()->GetSer(def.c_str(), SER_KIND_NET + tcp.Port());
            Attach(&r, "tcp", dev, def, &why);
            if (why.empty()) {
                probe.RoundTrips("tcp", dev, 1000);
                dev->Close();
            }
        }
    }
    {
        UdpSink udp;
        const std::string def = "u127.0.0.1:" + std::to_string(udp.Port());
        std::string why;
        if (!udp.Ok())
            r.unavailable["udp"] = "no loopback receiver";
        else {
            ISerBase* dev = module.Manager()->GetSer(def.c_str(), SER_KIND_NET + udp.Port());
            Attach(&r, "udp", dev, def, &why);
            if (why.empty()) {
                probe.Datagrams("udp", dev);
                dev->Close();
            }
        }
    }
    return r;
}

int ProbeMain(const std::string& modulePath, int ops)
{
    // The network device's diagnostic lines go where a logging host sends them.
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The duplicate made by dup2 does not inherit O_CLOEXEC, and it replaces descriptor 1 before
    // the module is loaded.
    if (null >= 0)
        dup2(null, STDOUT_FILENO);
    kit::Module module;
    if (!module.Load(modulePath))
        return 2;
    // The returned counts are dropped: the parent process takes its figures from the markers in
    // the strace log.
    ProbeModule(module, ops, true);
    std::fflush(stdout);
    return 0;
}

namespace {

std::string TempPath(const char* stem)
{
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "-XXXXXX";
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    // mkstemp creates the file and writes the final name over the X's in buf, hence the writable
    // copy. The file stays behind to reserve the name, and the caller unlinks it. An empty result
    // means failure.
    const int fd = mkstemp(buf.data());
    if (fd < 0)
        return std::string();
    close(fd);
    return buf.data();
}

std::string FirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// One strace -f line: "TID name(args...) = result". Resumed halves and
// signal or exit notes are skipped; a call counts at its start.
void ParseLog(const std::string& path, ProbeResult* out)
{
    std::ifstream in(path);
    std::string line;
    // Kept per thread because strace -f mixes the lines of several threads; a marker opens a phase
    // only for the thread that wrote it.
    std::map<std::string, std::pair<std::string, std::string>> phase;  // tid -> (dev, call)
    while (std::getline(in, line)) {
        const std::size_t sp = line.find(' ');
        if (sp == std::string::npos)
            continue;
        const std::string tid = line.substr(0, sp);
        const std::size_t start = line.find_first_not_of(' ', sp);
        if (start == std::string::npos)
            continue;
        const std::string rest = line.substr(start);
        if (rest.compare(0, 4, "<...") == 0 || rest.compare(0, 3, "+++") == 0 || rest.compare(0, 3, "---") == 0)
            continue;
        const std::size_t paren = rest.find('(');
        if (paren == std::string::npos)
            continue;
        std::string name = rest.substr(0, paren);
        const std::string args = rest.substr(paren + 1);
        if (name == "write" && args.compare(0, 3, "-1,") == 0) {
            const std::size_t m = args.find(MARK);
            if (m != std::string::npos) {
                const std::size_t from = m + std::strlen(MARK);
                const std::string text = args.substr(from, args.find('"', from) - from);
                const std::size_t colon = text.find(':');
                if (text == END_MARK || colon == std::string::npos) {
                    phase.erase(tid);
                } else {
                    phase[tid] = {text.substr(0, colon), text.substr(colon + 1)};
                    ++out->counts[text.substr(0, colon)][text.substr(colon + 1)].calls;
                }
                continue;
            }
        }
        // Calls made between two marked calls, or by a thread without an open marker, belong to no
        // phase and are left out.
        const auto it = phase.find(tid);
        if (it == phase.end())
            continue;
        // Output to descriptor 1 gets a name of its own, so diagnostic printing is not mixed up
        // with writes to the device.
        if (name == "write" && args.compare(0, 2, "1,") == 0)
            name = "write(stdout)";
        ++out->counts[it->second.first][it->second.second].syscalls[name];
    }
}

}  // namespace

bool CountSyscalls(const std::string& self, const std::string& modulePath, int ops, ProbeResult* out,
                   std::string* why)
{
    const std::string log = TempPath("tqser-bench-trace");
    const std::string err = TempPath("tqser-bench-strace");
    if (log.empty() || err.empty()) {
        *why = "no temporary file";
        return false;
    }
    // Built before fork, so that the child does not have to allocate between fork and exec.
    const std::string opsText = std::to_string(ops);
    const pid_t pid = fork();
    if (pid < 0) {
        *why = "fork failed";
        return false;
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        const int errFd = open(err.c_str(), O_WRONLY | O_TRUNC);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
        }
        if (errFd >= 0)
            dup2(errFd, STDERR_FILENO);
        // The limit of 48 characters per string must stay above the longest marker, which strace
        // would otherwise cut short: "tqmark:serial:Write" has 19.
        execlp("strace", "strace", "-f", "-qq", "-s", "48", "-o", log.c_str(), self.c_str(), "--probe",
               "--module", modulePath.c_str(), "--ops", opsText.c_str(), static_cast<char*>(nullptr));
        // Reached only if strace could not be started. _exit skips the exit handlers and stdio
        // buffers copied from the parent.
        _exit(127);
    }
    int status = 0;
    const bool ended = WaitChild(pid, 120, &status);
    *why = ChildFailure(ended, status, "strace", 120, ended ? FirstLine(err) : std::string());
    bool ok = false;
    // The log is read only after a clean end, so a trace cut off midway adds no counts. A log
    // without markers is a failure too.
    if (why->empty()) {
        ParseLog(log, out);
        ok = !out->counts.empty();
        if (!ok)
            *why = "strace log held no marked calls";
    }
    unlink(log.c_str());
    unlink(err.c_str());
    return ok;
}

}  // namespace bench
