/*
 * Supplies the benchmark's clock, CPU pinning, time limits and order statistics. PickCpus fills
 * the shared CPU pair, which the watchdog thread reads once as it starts, so it should run before
 * the first WatchdogArm. That one thread polls a single mutex-guarded record; a new arm replaces
 * the previous one, so limits do not nest. Child processes have their own limit in WaitChild,
 * whose result ChildFailure turns into text.
 */
#include "Harness.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "Deadline.h"

namespace bench {

int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool WaitChild(int pid, int seconds, int* status)
{
    for (const tq::CDeadline deadline = tq::CDeadline::InMs(seconds * 1000LL); !deadline.Expired();) {
        if (waitpid(pid, status, WNOHANG) == pid)
            return true;
        usleep(20000);
    }
    // The blocking waitpid after the kill reaps the child, so no zombie is left behind.
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

std::string ChildFailure(bool ended, int status, const std::string& tool, int seconds, const std::string& detail)
{
    // Checked first because an overrun child's status shows just the kill. Status 127 is what a
    // forked child exits with when exec fails.
    if (!ended)
        return tool + " run did not end in " + std::to_string(seconds) + " s";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return tool + " not found";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return tool + " failed: " + detail;
    return std::string();
}

namespace {

CpuPair g_cpus;

struct Watchdog {
    std::mutex lock;
    std::string what;
    bool armed = false;
    tq::CDeadline deadline = tq::CDeadline::InUs(0);
    std::once_flag started;
};

Watchdog& Dog()
{
    static Watchdog* dog = new Watchdog;  // lives as long as its thread
    return *dog;
}

void WatchLoop()
{
    Watchdog& dog = Dog();
    PinThisThread(g_cpus.peer);
    for (;;) {
        usleep(200000);
        std::lock_guard<std::mutex> hold(dog.lock);
        if (dog.armed && dog.deadline.Expired()) {
            std::fprintf(stderr, "tqser_bench: %s did not finish in time; giving up\n", dog.what.c_str());
            // _exit skips static destructors and exit handlers, which might wait for the very call
            // that is stuck.
            _exit(3);
        }
    }
}

}  // namespace

CpuPair PickCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return g_cpus;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
        if (CPU_ISSET(c, &set))
            cpus.push_back(c);
    }
    // If CPUs 2, 5 and 7 are allowed, main is 2 and peer is 5. With a single one both stay -1,
    // which PinThisThread ignores.
    if (cpus.size() == 2) {
        g_cpus.main = cpus[0];
        g_cpus.peer = cpus[1];
    }
    return g_cpus;
}

CpuPair Cpus()
{
    return g_cpus;
}

void PinThisThread(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void WatchdogArm(const std::string& what, int seconds)
{
    Watchdog& dog = Dog();
    std::call_once(dog.started, [] {
        std::thread(WatchLoop).detach();
    });
    std::lock_guard<std::mutex> hold(dog.lock);
    dog.what = what;
    dog.deadline = tq::CDeadline::InMs(seconds * 1000LL);
    dog.armed = true;
}

void WatchdogDisarm()
{
    Watchdog& dog = Dog();
    std::lock_guard<std::mutex> hold(dog.lock);
    dog.armed = false;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // {1, 2, 3, 10} gives (2 + 3) / 2 = 2.5.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double Quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    // For {10, 20, 30, 40} and q = 0.9, pos is 2.7, so the result is 30 + 10 * 0.7 = 37. At q = 1,
    // hi stays on the last element.
    const double pos = q * static_cast<double>(v.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(pos);
    const std::size_t hi = lo + 1 < v.size() ? lo + 1 : lo;
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

}  // namespace bench
