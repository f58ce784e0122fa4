#include "serve/ServeWorkers.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Deadline.h"
#include "base/Report.h"

namespace {

// How long the first process waits for its workers to end after a stop.
const int WORKER_STOP_MS = 8000;

std::string StatusText(int status)
{
    if (WIFSIGNALED(status))
        return std::string("was killed by ") + strsignal(WTERMSIG(status));
    return "ended with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

void SignalWorkers(const std::vector<pid_t>& workers, int sig)
{
    for (pid_t pid : workers)
        kill(pid, sig);
}

// A worker that ended on its own: its lines are gone, and they can come
// back only with a new start of the whole service (the first process has
// lines open and threads by now, so it cannot fork a clean worker); the
// unit's Restart= then starts it again. True when one did.
bool WorkerLost(Service* service)
{
    for (std::size_t i = 0; i < service->workers.size(); ++i) {
        int status = 0;
        if (waitpid(service->workers[i], &status, WNOHANG) != service->workers[i])
            continue;
        Say("serve", "worker process " + std::to_string(service->workers[i]) + " " + StatusText(status) +
                         "; the service stops, its lines are gone");
        service->workers.erase(service->workers.begin() + static_cast<long>(i));
        service->workerLost = true;
        return true;
    }
    return false;
}

bool StartWorkers(kit::Module& module, std::size_t groups, Service* service)
{
    for (std::size_t group = 1; group < groups; ++group) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0) {
            Say("serve", std::string("cannot start a worker process: ") + std::strerror(errno));
            continue;
        }
        if (pid == 0) {
            // A worker never outlives the first process.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() == 1)
                _exit(EXIT_FAILED);
            service->group = group;
            service->workers.clear();
            module.FreeManager();
            return true;
        }
        service->workers.push_back(pid);
    }
    return false;
}

int WaitWorkers(const std::vector<pid_t>& workers)
{
    int result = EXIT_OK;
    const tq::CDeadline end = tq::CDeadline::InMs(WORKER_STOP_MS);
    for (pid_t pid : workers) {
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 && !end.Expired())
            usleep(10000);
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (done != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            result = EXIT_FAILED;
    }
    return result;
}
