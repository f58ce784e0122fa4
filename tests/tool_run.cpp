/*
 * Runs the tool as a child process for the tests and gives them loopback sockets, ports and
 * temporary directories. RunTool carries one run from input to exit status in a single poll loop.
 * ToolProcess keeps the child between calls, and its output moves from the pipes into m_out and
 * m_err only while one of the waiting calls runs. Both fork, wire the streams through Exec and
 * read through Drain, and both leave SIGPIPE ignored for the whole test process. A closed
 * descriptor is held as -1 throughout, which poll skips.
 */
#include "tool_run.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A stream given as -1 is closed.
void Place(int fd, int target)
{
    // The copy dup2 makes does not inherit close-on-exec, so the standard streams survive execvp
    // while the O_CLOEXEC pipe ends they came from vanish.
    if (fd < 0)
        close(target);
    else
        dup2(fd, target);
}

// Called in the forked child only. Status 127 means the command could not be run, as in a shell.
[[noreturn]] void Exec(const std::vector<std::string>& cmd, int in, int out, int err)
{
    Place(in, 0);
    Place(out, 1);
    Place(err, 2);
    std::vector<char*> argv;
    // The pointers borrow from cmd, which stays alive until execvp replaces the process; execvp
    // needs the closing null.
    for (const std::string& part : cmd)
        argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers inherited from the test, which would
    // otherwise run or print twice.
    _exit(127);
}

// Reads what a poll found on one output; at its end closes it, sets *fd to
// -1 and returns 1.
int Drain(const pollfd& pfd, int* fd, std::string* into)
{
    // poll reports no events for a descriptor of -1, so a stream already ended is not counted a
    // second time.
    if (pfd.fd < 0 || pfd.revents == 0)
        return 0;
    // One read per call keeps this from blocking; what exceeds 4096 bytes is found by the next
    // poll.
    char buf[4096];
    const ssize_t n = read(pfd.fd, buf, sizeof buf);
    if (n > 0) {
        into->append(buf, static_cast<std::size_t>(n));
        return 0;
    }
    // A hangup without data also sets revents, and read then returns 0. A read error counts as the
    // end too.
    close(pfd.fd);
    *fd = -1;
    return 1;
}

}  // namespace

// Feeds input and reads both outputs in the same loop, since a tool blocked on a full output pipe
// would stop taking input. A failed pipe2 gives the default result: status -1, timedOut false.
ToolResult RunTool(const std::vector<std::string>& args, const std::string& input, int deadlineMs,
                   const ToolStart& start)
{
    ToolResult result;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return result;
    const std::vector<std::string> cmd = ToolCommand(args);
    const pid_t pid = fork();
    if (pid == 0) {
        // A failed chdir or unshare ends in 127, the same status as a command that cannot be run.
        if ((!start.cwd.empty() && chdir(start.cwd.c_str()) != 0) || (start.noNetwork && unshare(CLONE_NEWNET) != 0))
            _exit(127);
        // Opened after chdir, so a relative stdoutPath counts from start.cwd.
        const int output = start.stdoutPath.empty() ? out[1] : open(start.stdoutPath.c_str(), O_WRONLY);
        Exec(cmd, start.noStdin ? -1 : in[0], output, start.noStderr ? -1 : err[1]);
    }
    // The test must drop the child's ends: while it held a write end itself, the outputs would
    // never reach their end and the loop would run to the deadline.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Input goes in as the tool takes it: a blocked write would stop the
    // test reading the tool's output.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    // A tool that stops reading must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    std::size_t fed = 0;
    int inFd = in[1];
    // With nothing to feed, the tool sees the end of its input at once.
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    // Counts the outputs still open. The loop ends when both have ended, not when the child exits.
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd pfd[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
        // After EINTR the revents are still 0, so the rest of the round does nothing and the time
        // left is computed anew.
        if (poll(pfd, inFd >= 0 ? 3 : 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        open -= Drain(pfd[0], &out[0], &result.out) + Drain(pfd[1], &err[0], &result.err);
        if (inFd >= 0 && pfd[2].revents != 0) {
            const ssize_t n = write(inFd, input.data() + fed, input.size() - fed);
            if (n > 0)
                fed += static_cast<std::size_t>(n);
            // A partial write goes on from fed: if 4 of 10 bytes were taken, the next write offers
            // the last 6. Closing after the last byte, or on an error such as EPIPE, gives the
            // tool its end of input.
            if ((n < 0 && errno != EAGAIN) || fed == input.size()) {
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
    // Death by a signal, the deadline's SIGKILL included, leaves status at -1.
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

// Lines come back without their newline; a last line that has none is searched as well.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle)
{
    std::vector<std::string> lines;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        if (line.find(needle) != std::string::npos)
            lines.push_back(line);
    return lines;
}

ToolProcess::~ToolProcess()
{
    // Wait sets m_pid to -1 once the child is reaped, so a process that later got the same number
    // is not killed here.
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    for (int fd : {m_in, m_outFd, m_errFd})
        if (fd >= 0)
            close(fd);
}

bool ToolProcess::Start(const std::vector<std::string>& args, const std::string& terminal, bool noNetwork)
{
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return false;
    signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> cmd = ToolCommand(args);
    m_pid = fork();
    if (m_pid == 0) {
        if (noNetwork && unshare(CLONE_NEWNET) != 0)
            _exit(127);
        if (terminal.empty())
            Exec(cmd, in[0], out[1], err[1]);
        // A session of its own, whose first terminal opened is its controlling one.
        setsid();
        // Opened without O_NOCTTY by a session leader that has no terminal, so it becomes the
        // controlling one. Status 126 tells this failure from the 127 of the others.
        const int tty = open(terminal.c_str(), O_RDWR);
        if (tty < 0)
            _exit(126);
        Exec(cmd, tty, tty, err[1]);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    m_in = in[1];
    m_outFd = out[0];
    m_errFd = err[0];
    // With a terminal the input pipe has no reader, so Write returns false from here on. The
    // output pipe has no writer after exec either: m_out stays empty and the output is read from
    // the terminal's other side.
    if (!terminal.empty())
        CloseInput();
    return m_pid > 0;
}

bool ToolProcess::Write(const std::string& data)
{
    // True only when the whole of data went in; a tool that is gone gives false, as SIGPIPE is
    // ignored.
    return m_in >= 0 && write(m_in, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

void ToolProcess::CloseInput()
{
    if (m_in >= 0)
        close(m_in);
    m_in = -1;
}

// One poll and at most one read per stream, so callers loop. With both streams closed it merely
// sleeps for timeoutMs.
void ToolProcess::Collect(int timeoutMs)
{
    pollfd pfd[2] = {{m_outFd, POLLIN, 0}, {m_errFd, POLLIN, 0}};
    if (poll(pfd, 2, timeoutMs) <= 0)
        return;
    Drain(pfd[0], &m_outFd, &m_out);
    Drain(pfd[1], &m_errFd, &m_err);
}

namespace {

// text refers to the member that collect appends to, so each round searches everything gathered so
// far. A needle that arrived before the call therefore succeeds at once, and a repeat of it cannot
// be waited for this way.
bool WaitFor(const std::string& text, const std::string& needle, int timeoutMs,
             const std::function<void(int)>& collect, const std::function<bool()>& open)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (text.find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !open())
            return text.find(needle) != std::string::npos;
        collect(static_cast<int>(left.count()));
    }
    return true;
}

}  // namespace

bool ToolProcess::WaitOut(const std::string& needle, int timeoutMs)
{
    // Collect empties both pipes although only one text is searched, so the tool does not stall on
    // a full error pipe meanwhile.
    return WaitFor(m_out, needle, timeoutMs, [this](int ms) { Collect(ms); },
                   [this] { return m_outFd >= 0 || m_errFd >= 0; });
}

bool ToolProcess::WaitErr(const std::string& needle, int timeoutMs)
{
    return WaitFor(m_err, needle, timeoutMs, [this](int ms) { Collect(ms); },
                   [this] { return m_outFd >= 0 || m_errFd >= 0; });
}

void ToolProcess::Signal(int sig)
{
    // kill with -1 would signal every process the user may signal.
    if (m_pid > 0)
        kill(m_pid, sig);
}

// Returns the raw wait status, to be taken apart with WIFEXITED and the like. The child is asked
// after every 10 ms and is reaped on either way out.
int EndChild(pid_t pid, int timeoutMs)
{
    kill(pid, SIGTERM);
    int status = -1;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
         waitpid(pid, &status, WNOHANG) != pid; usleep(10000))
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
    return status;
}

// Keeps collecting while it waits, because a tool blocked on a full pipe would never exit. Death
// by a signal gives -1, just like a timeout.
int ToolProcess::Wait(int timeoutMs)
{
    if (m_pid <= 0)
        return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid)
            break;
        if (std::chrono::steady_clock::now() >= end) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            m_pid = -1;
            return -1;
        }
        Collect(10);
        if (m_outFd < 0 && m_errFd < 0)
            usleep(5000);
    }
    // The child is reaped, so its number must not be used again. The reads that follow are bounded
    // to 20 rounds of at most 100 ms, about 2 s, in case a process the tool started still holds a
    // pipe open.
    m_pid = -1;
    // What the tool wrote last.
    for (int i = 0; i < 20 && (m_outFd >= 0 || m_errFd >= 0); ++i)
        Collect(100);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Changes ASCII letters only, whatever the locale, and keeps the length, which Exchange relies on.
std::string Upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

kit::Answer UpperCase(int delayMs, std::size_t closeAfter)
{
    kit::Answer answer;
    answer.transform = Upper;
    answer.delayMs = delayMs;
    answer.closeAfter = closeAfter;
    return answer;
}

std::string MakeTempDir(const std::string& label)
{
    std::string tmpl = "/tmp/tqser-" + label + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's in tmpl itself. Failure gives an empty string,
    // which RemoveTree ignores.
    return mkdtemp(&tmpl[0]) != nullptr ? tmpl : "";
}

void RemoveTree(const std::string& dir)
{
    if (!dir.empty())
        (void)!std::system(("rm -rf '" + dir + "'").c_str());
}

// A port on 127.0.0.1 that was free a moment ago.
namespace {

// The first port of the range the system hands out to clients and to
// binds of port 0.
int EphemeralLow()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    // A value is used only above 12000, which leaves FreePort at least 2001 ports above its base
    // of 10000. An unreadable file gives 32768.
    return range >> low && low > 12000 ? low : 32768;
}

// Binds without SO_REUSEADDR, so a port with connections still winding down counts as taken. The
// probe socket is closed again and reserves nothing.
bool Bindable(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

}  // namespace

// Below the ephemeral range: a port picked there could be taken, between the
// probe and the tool's bind, by any connection a test running beside makes.
int FreePort()
{
    // The process number in the seed sets apart test programs started within the same second.
    static std::minstd_rand pick(static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(time(nullptr)));
    // A port handed out once is not handed out again: a test asks for
    // several before it binds any.
    static std::set<int> given;
    const int low = 10000;
    const int span = EphemeralLow() - low;
    for (int i = 0; i < 1000; ++i) {
        // With a range starting at 32768 the span is 22768, and the draws fall in 10000 to 32767.
        const int port = low + static_cast<int>(pick() % static_cast<unsigned>(span));
        if (given.count(port) == 0 && Bindable(port)) {
            given.insert(port);
            return port;
        }
    }
    // No port found in 1000 draws.
    return 0;
}

int Connect(int port, int receiveBuffer)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because the TCP window scale is settled in the handshake. A small buffer
    // makes the sender stall sooner.
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int ListenOn(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // SO_REUSEADDR has to be set before bind to have an effect on it.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

int AcceptWithin(int listener, int timeoutMs)
{
    pollfd pfd = {listener, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0)
        return -1;
    // Close-on-exec keeps a tool started later from holding this connection open after the test
    // closes it.
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Reads until `want` bytes came, the stream ended or the time is up.
std::string ReadSome(int fd, std::size_t want, int timeoutMs)
{
    std::string got;
    char buf[256];
    for (int waited = 0; got.size() < want && waited < timeoutMs; waited += 10) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 10) <= 0)
            continue;
        // Reads whatever is there, so the result can be longer than want: with want 5 and 8 bytes
        // waiting, all 8 come back.
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

bool Exchange(int fd, const std::string& request)
{
    // The comparison is exact, so surplus bytes read along with the answer fail it. A request
    // without lower-case letters could not be told from its echo.
    return write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
           ReadSome(fd, request.size(), 5000) == Upper(request);
}

std::vector<std::string> ToolCommand(const std::vector<std::string>& args)
{
    std::vector<std::string> cmd;
    // A board runs ARM code itself: the environment may name no emulator.
    const char* given = std::getenv("TQSER_TOOL_EMULATOR");
    // A variable that is set but empty overrides the built-in emulator with none. Parts are split
    // at '|': "a|b" gives a, b, the tool's path, then args.
    std::stringstream emulator(given ? given : TQSER_TOOL_EMULATOR);
    for (std::string part; std::getline(emulator, part, '|');)
        if (!part.empty())
            cmd.push_back(part);
    cmd.push_back(TQSER_TOOL_PATH);
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
}
