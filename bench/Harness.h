#ifndef TQSER_BENCH_HARNESS_H
#define TQSER_BENCH_HARNESS_H

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

int64_t NowNs();

// The benchmark thread runs on the first CPU of the pair, the peer threads on
// the second; with one CPU nothing is pinned.
struct CpuPair {
    int main = -1;
    int peer = -1;
};
CpuPair PickCpus();
void PinThisThread(int cpu);
CpuPair Cpus();

// Ends the process when a turn overruns its time: a blocking call without a
// time-out (Boost.Asio's) must not hang CI.
void WatchdogArm(const std::string& what, int seconds);
void WatchdogDisarm();

// Waits at most `seconds` for a child process and kills it when it overruns.
// True when it ended by itself; its status in *status.
bool WaitChild(int pid, int seconds, int* status);
// Why a run of `tool` failed (overrun, not found, failure with `detail`);
// empty when it succeeded.
std::string ChildFailure(bool ended, int status, const std::string& tool, int seconds, const std::string& detail);

double Median(std::vector<double> v);
// Linear interpolation between order statistics; q in [0, 1].
double Quantile(std::vector<double> v, double q);

}  // namespace bench

#endif
