/*
 * Measures what one Write or Read on the module's serial, TCP and UDP devices costs in system
 * calls and heap allocations, and sets both against goals. Two probe runs supply the counts: a
 * traced one for the system calls and a direct one on the loaded module for the allocations. The
 * direct run also says which devices are unavailable, so it has to finish before either set of
 * rows is printed. A missed goal sets the shared g_report.failed.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "Harness.h"
#include "Measures.h"
#include "Probe.h"
#include "Table.h"

namespace bench {

namespace {

// System calls a TCP Read makes beyond poll and recv to block SIGPIPE
// around its two lines: rt_sigprocmask to block and to unblock.
const double TCP_READ_GUARD_SYSCALLS = 2;

// Standard output writes go to *diag and the other calls to *total, while the text names both.
// With 10 calls, 10 polls and 20 write(stdout) give *total 1.00 and *diag 2.00. c.calls is the
// divisor and must not be 0.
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

}  // namespace

void CallsTable(const std::string& self, const std::string& modulePath, kit::Module& module)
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
    // Each probe gets its own limit. Without the disarm, a limit that runs out after its probe has
    // ended would still end the process.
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
        // Without a trace the system call rows are skipped and the run does not fail; the
        // allocation rows below have their own source.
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
        // The tolerance is half the last printed digit: 1.004 meets a goal of 1, 1.01 misses it.
        // Fewer calls than the goal also count as met.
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
            // A reason that starts with "unavailable" merely skips the row; a device missing for
            // another reason fails the run.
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
        // Judged by the raw count, not the ratio: 1 allocation in 10000 calls prints as 0.000 and
        // still misses.
        g_report.failed = g_report.failed || c.allocs != 0;
        Row(title, g.label, Fmt("%.3f", per), "", "0", std::string(c.allocs == 0 ? "met" : "missed") + " (" +
            std::to_string(c.calls) + " calls)");
    }
}

}  // namespace bench
