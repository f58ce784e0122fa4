#ifndef TQSER_TOOL_SERVEWORKERS_H
#define TQSER_TOOL_SERVEWORKERS_H

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Module.h"

// The processes of the service: which group this one serves, the workers
// it started (the first process only), and the file's lines as last read.
struct Service {
    std::size_t group = 0;
    std::vector<pid_t> workers;
    std::vector<std::string> texts;
    // A worker ended before it was told to: the service ends as failed.
    bool workerLost = false;
};

// One worker process per group past the first, forked before any line
// runs (no thread yet): it lets the inherited manager go and serves its
// group with a manager of its own, until the first process passes on the
// stop. Returns true in the worker, with `service->group` set to its group.
bool StartWorkers(kit::Module& module, std::size_t groups, Service* service);
void SignalWorkers(const std::vector<pid_t>& workers, int sig);
// A worker that ended on its own, said and taken out of `service`: true
// when one did (the service then ends as failed).
bool WorkerLost(Service* service);
// The workers' end: each is waited for a bounded time; EXIT_FAILED when
// one did not end with 0.
int WaitWorkers(const std::vector<pid_t>& workers);

#endif
