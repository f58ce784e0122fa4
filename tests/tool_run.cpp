#include "tool_run.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::vector<std::string> Command(const std::vector<std::string>& args)
{
    std::vector<std::string> cmd;
    std::stringstream emulator(TQSER_TOOL_EMULATOR);
    for (std::string part; std::getline(emulator, part, '|');)
        if (!part.empty())
            cmd.push_back(part);
    cmd.push_back(TQSER_TOOL_PATH);
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
}

[[noreturn]] void Exec(const std::vector<std::string>& cmd, int in, int out, int err)
{
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    for (const std::string& part : cmd)
        argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

}  // namespace

ToolResult RunTool(const std::vector<std::string>& args, const std::string& input, int deadlineMs)
{
    ToolResult result;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return result;
    const std::vector<std::string> cmd = Command(args);
    const pid_t pid = fork();
    if (pid == 0)
        Exec(cmd, in[0], out[1], err[1]);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A tool that stops reading must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    std::size_t fed = 0;
    int inFd = in[1];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd pfd[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (poll(pfd, inFd >= 0 ? 3 : 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (pfd[i].fd < 0 || pfd[i].revents == 0)
                continue;
            char buf[4096];
            const ssize_t n = read(pfd[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            } else {
                close(pfd[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                --open;
            }
        }
        if (inFd >= 0 && pfd[2].revents != 0) {
            const ssize_t n = write(inFd, input.data() + fed, input.size() - fed);
            if (n > 0)
                fed += static_cast<std::size_t>(n);
            if (n < 0 || fed == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    for (int fd : {inFd, out[0], err[0]})
        if (fd >= 0)
            close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& needle)
{
    std::vector<std::string> lines;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        if (line.find(needle) != std::string::npos)
            lines.push_back(line);
    return lines;
}
