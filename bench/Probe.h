#ifndef TQSER_BENCH_PROBE_H
#define TQSER_BENCH_PROBE_H

#include <map>
#include <string>

#include "Contenders.h"
#include "Module.h"

namespace bench {

// Counts for one kind of module call over a probe: calls made, heap
// allocations in them, and (under strace) system calls by name.
struct CallCounts {
    long calls = 0;
    unsigned long allocs = 0;
    std::map<std::string, long> syscalls;
};

// Per device ("serial", "tcp", "udp") and call ("Write", "Read").
struct ProbeResult {
    std::map<std::string, std::map<std::string, CallCounts>> counts;
    std::map<std::string, std::string> unavailable;  // device -> reason
};

// Drives each device's Write and Read `ops` times against an echo peer
// (datagrams: Write only). With `markers`, each call is fenced by a marker
// system call that the strace log shows.
ProbeResult ProbeModule(kit::Module& module, int ops, bool markers);

// Runs this program's probe mode under strace and reads the log back. On
// failure `why` says so and the result is empty.
bool CountSyscalls(const std::string& self, const std::string& modulePath, int ops, ProbeResult* out,
                   std::string* why);

// The probe mode itself (in the traced process): prints nothing.
int ProbeMain(const std::string& modulePath, int ops);

}  // namespace bench

#endif
