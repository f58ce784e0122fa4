// Measures the module as a host uses it (dlopen, ISerBase) beside raw system
// calls, libserialport and Boost.Asio doing the same job on the same kind of
// descriptor, in rotating order, and prints medians and ratios to the raw
// baseline of the same round. This file is the run: its modes, its private
// mount namespace and the order of the measures (Measures.h).

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Harness.h"
#include "Instr.h"
#include "Measures.h"
#include "Module.h"
#include "Probe.h"
#include "Table.h"

using namespace bench;

namespace {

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
    StreamCases(module);
    CallsTable(SelfPath(), modulePath, module);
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
    if (g_params.quick)
        g_params.Quick();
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
        g_params.mountSkip = PrivateMounts();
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
