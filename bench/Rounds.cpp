/*
 * Runs the contenders of a case against each other and turns their times into table rows. RunCase
 * must come first: it gives every contender one turn per round and stores the time in ns, or a
 * reason in skip or failure. Tabulate then compares each contender with the first one, the
 * baseline, and PeerRatios compares the module with the rest. Times of the same round are paired
 * before any median is taken, so a slow spell of the machine tends to cancel out.
 */
#include "Rounds.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "Deadline.h"
#include "Harness.h"
#include "Peers.h"
#include "Table.h"

namespace bench {

namespace {

const std::size_t CHUNK = 4096;
const double NaN = std::nan("");
// Reads of 8 bytes per batch of queued input: 2 KiB, well within a
// pseudo-terminal's input buffer.
const int READY_READS = 256;

using tq::CDeadline;

// A Write of zero bytes is a failure here, unlike a zero Read in ReadFull, so a contender that
// accepts nothing can't keep the loop spinning.
bool WriteFull(Stream& s, const unsigned char* data, std::size_t len, const CDeadline& deadline)
{
    std::size_t sent = 0;
    while (sent < len) {
        const long n = s.Write(data + sent, len - sent);
        if (n <= 0 || deadline.Expired())
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Zero from a Read is the contender's own time-out: try again until the
// turn's deadline.
bool ReadFull(Stream& s, unsigned char* buf, std::size_t len, std::size_t chunk, const CDeadline& deadline)
{
    std::size_t got = 0;
    while (got < len) {
        const std::size_t want = len - got < chunk ? len - got : chunk;
        // When len exceeds chunk, each read lands at the start of buf and overwrites the last one,
        // so buf needs room for only chunk bytes: 10000 bytes can pass through a buffer of 4096.
        // Otherwise the pieces are joined up at got.
        const long n = s.Read(buf + (chunk >= len ? got : 0), want);
        if (n < 0 || deadline.Expired())
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool EchoTrips(Stream& s, int count, const CDeadline& deadline, std::string* why)
{
    unsigned char out[8];
    unsigned char in[8];
    for (int i = 0; i < count; ++i) {
        // Neighbouring trips send different bytes, 0 to 7 and then 8 to 15, so a late echo of the
        // previous trip fails the comparison. The values wrap after 32 trips.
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
bool FeedLine(const Case& c, const CDeadline& deadline)
{
    unsigned char data[READY_READS * 8];
    for (std::size_t i = 0; i < sizeof data; ++i)
        data[i] = static_cast<unsigned char>(i);
    if (!WriteUntilStopped(c.feedFd, data, sizeof data, nullptr))
        return false;
    int queued = 0;
    // Bytes written to feedFd may take a moment to show up at queueFd. If the ioctl fails, queued
    // is still short of the 2048 bytes and the result is false.
    while (ioctl(c.queueFd, FIONREAD, &queued) == 0 && queued < static_cast<int>(sizeof data)) {
        if (deadline.Expired())
            return false;
        usleep(50);
    }
    return queued >= static_cast<int>(sizeof data);
}

// Reads of 8 bytes with the input already queued; only the reads are timed.
bool ReadsReady(const Case& c, Stream& s, const CDeadline& deadline, double* ns)
{
    int64_t spent = 0;
    unsigned char in[8];
    // Feeding stays outside the clock. A count of 10 means 10 batches, and the time is divided by
    // 10 * 256 = 2560 reads. The deadline is checked only while feeding, not between the timed
    // reads.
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
    // Ends the turn about 5 s before the watchdog's limit, so a slow contender is reported as a
    // failure of its own first. With turnSeconds at 30 that leaves 25 s, so turnSeconds must be
    // well above 5.
    const CDeadline deadline = CDeadline::InMs(g_params.turnSeconds * 1000 - 5000);
    std::vector<unsigned char> buf(CHUNK);
    for (std::size_t i = 0; i < buf.size(); ++i)
        buf[i] = static_cast<unsigned char>(i * 13 + 5);
    bool ok = true;
    int64_t t0 = 0;
    int64_t t1 = 0;
    switch (c.job) {
    case Job::RoundTrip:
        ok = EchoTrips(s, 5, deadline, why);  // warm-up
        t0 = NowNs();
        ok = ok && EchoTrips(s, c.count, deadline, why);
        t1 = NowNs();
        *ns = static_cast<double>(t1 - t0) / c.count;
        break;
    case Job::BulkTx: {
        t0 = NowNs();
        for (std::size_t sent = 0; ok && sent < g_params.bulk; sent += CHUNK)
            ok = WriteFull(s, buf.data(), CHUNK, deadline);
        // The clock stops only when the peer's answer arrives, so data still sitting in a buffer
        // does not pass for delivered.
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
        // One request byte makes the peer send the whole bulk; the time includes that request. The
        // data runs through buf in pieces and is not compared.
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
            ok = s.Write(buf.data(), 64) == 64 && !deadline.Expired();
        t1 = NowNs();
        if (!ok)
            *why = "send failed";
        *ns = static_cast<double>(t1 - t0) / c.count;
        break;
    }
    s.Close();
    return ok;
}

// Pairs by round and drops rounds where either side has no time. Times of 10, NaN, 12 against 5,
// 6, 8 give 2.0 and 1.5. The b > 0 test avoids a division by zero.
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

// The name alone decides: any contender whose name starts with "module" is held to the module's
// goal.
bool IsModule(const Contender& k)
{
    return k.name.compare(0, 6, "module") == 0;
}

}  // namespace

Contender Make(const std::string& name, std::unique_ptr<Stream> s, const std::string& skip)
{
    Contender k;
    k.name = name;
    k.stream = std::move(s);
    k.skip = skip;
    return k;
}

void RunCase(Case& c)
{
    std::fprintf(stderr, "tqser_bench: %s\n", c.title.c_str());
    const std::size_t n = c.contenders.size();
    // NaN marks a round without a result, so the vectors of all contenders keep the same length
    // and index r means the same round in each.
    for (Contender& k : c.contenders)
        k.ns.assign(static_cast<std::size_t>(g_params.rounds), NaN);
    for (int r = 0; r < g_params.rounds; ++r) {
        for (std::size_t step = 0; step < n; ++step) {
            // The starting contender moves on by one each round, so none always runs first: with
            // three, round 0 goes 0, 1, 2 and round 1 goes 1, 2, 0.
            Contender& k = c.contenders[(step + static_cast<std::size_t>(r)) % n];
            if (!k.stream || !k.skip.empty() || !k.failure.empty())
                continue;
            double ns = NaN;
            std::string why;
            bool openFailed = false;
            WatchdogArm(c.title + " / " + k.name, g_params.turnSeconds);
            const bool ok = Turn(c, *k.stream, &ns, &why, &openFailed);
            WatchdogDisarm();
            // A contender that can't open is skipped, which does not fail the benchmark; one that
            // breaks during its work is a failure, which does. Either way it sits out the
            // remaining rounds.
            if (ok)
                k.ns[static_cast<std::size_t>(r)] = ns;
            else if (openFailed)
                k.skip = "unavailable: " + why;
            else
                k.failure = why;
        }
    }
}

// Round trips and datagrams: time per operation, ratio of times (lower is
// better). Bulk: throughput, ratio of throughputs (higher is better).
void Tabulate(const Case& c, const std::string& moduleGoal)
{
    const bool bulk = c.job == Job::BulkTx || c.job == Job::BulkRx;
    // The first contender is the baseline, so the list must not be empty.
    const Contender& raw = c.contenders.front();
    bool first = true;
    for (const Contender& k : c.contenders) {
        const std::string title = first ? c.title : "";
        first = false;
        const bool isModule = IsModule(k);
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
        // For a bulk of 64 MiB and a median of 5e8 ns this gives 64 / 0.5 = 128.0 MiB/s.
        if (bulk)
            median = Fmt("%.1f MiB/s", static_cast<double>(g_params.bulk) / (1 << 20) / (med / 1e9));
        else
            median = Fmt("%.2f µs", med / 1000.0);
        std::vector<double> ratios = Ratios(k, raw);
        // Ratios come in as times, so bulk turns them over into throughputs: 1.25 times the
        // baseline's time becomes 0.80 of its speed.
        if (bulk) {
            for (double& x : ratios)
                x = 1.0 / x;
        }
        std::string ratio = ratios.empty() ? "" : Spread(ratios);
        std::string verdict;
        if (isModule && !ratios.empty() && !moduleGoal.empty()) {
            const double m = Median(ratios);
            // Bulk has a fixed floor of 0.90, so 0.80 is missed; the other jobs must stay at or
            // below the case's own limit.
            const bool met = bulk ? m >= 0.90 : m <= c.limit;
            verdict = met ? "met" : "missed";
        }
        Row(title, k.name, median, ratio, goal, verdict);
    }
}

// These ratios stay ratios of times even for bulk, so below 1.0 means the module was faster in
// every kind of case. If several names start with "module", the last one is used.
void PeerRatios(const Case& c)
{
    const Contender* module = nullptr;
    for (const Contender& k : c.contenders) {
        if (IsModule(k))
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

}  // namespace bench
