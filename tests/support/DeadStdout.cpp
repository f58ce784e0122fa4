/*
 * Runs a body in a forked child whose standard output is a pipe without a reader, and turns the
 * child's end into one number. 0 means that the body succeeded and the signal state held, 1 to 5
 * name the failed step, and 128 plus the number reports a fatal signal.
 */
#include "DeadStdout.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

bool Pending(int sig)
{
    sigset_t set;
    sigemptyset(&set);
    return sigpending(&set) == 0 && sigismember(&set, sig) == 1;
}

bool Blocked(int sig)
{
    sigset_t set;
    sigemptyset(&set);
    return sigprocmask(SIG_BLOCK, nullptr, &set) == 0 && sigismember(&set, sig) == 1;
}

int Child(const std::function<bool()>& body, bool hostBlocksPipe, int writeEnd)
{
    if (dup2(writeEnd, 1) < 0)
        return 5;
    close(writeEnd);
    // Unbuffered, so output meets the closed pipe inside the body and not later.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    signal(SIGPIPE, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    if (hostBlocksPipe)
        sigaddset(&set, SIGPIPE);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    // Blocked above, this signal stays pending; a body that consumes it makes the last check
    // return 4.
    raise(SIGUSR1);
    if (!body())
        return 1;
    if (Pending(SIGPIPE))
        return 2;
    if (Blocked(SIGPIPE) != hostBlocksPipe)
        return 3;
    if (!Pending(SIGUSR1))
        return 4;
    return 0;
}

}  // namespace

int RunWithDeadStdout(const std::function<bool()>& body, bool hostBlocksPipe)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    // No reader from the start: the child's first line meets a closed pipe.
    close(fds[0]);
    // Emptied before the fork, so that the child inherits no unwritten text.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(Child(body, hostBlocksPipe, fds[1]));
    close(fds[1]);
    if (pid < 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
