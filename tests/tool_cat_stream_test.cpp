// tqser cat's copy between its standard streams and a device, over far
// ends the test owns (a pseudo-terminal, a TCP listener and a UDP socket on
// 127.0.0.1): how the bytes are shown, the idle time, signals, outputs that
// fail or stall, and network devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BytePattern.h"
#include "ChunkFeeder.h"
#include "LoopbackPeer.h"
#include "ProcStat.h"
#include "PtyLine.h"
#include "PtyPair.h"
#include "Stopwatch.h"
#include "tool_cat.h"
#include "tool_run.h"

namespace {

TEST(ToolCatSerial, HexDumpOfTheReply)
{
    auto peer = PtyPeer();
    ASSERT_TRUE(peer);
    const ToolResult r = RunTool({"cat", peer->Def("9600,N,8,1"), "--hex", "--timeout=2000"}, "abcdefghijklmnopqr");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string want = "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
                             "00000010  51 52" + std::string(3 * 6 + 1 + 3 * 8, ' ') + "  |QR|\n";
    EXPECT_EQ(r.out, want);
}

// An 8-byte frame shows while the tool still runs, once the line is idle.
TEST(ToolCatSerial, HexShowsAPartialLineOnceTheLineIsIdle)
{
    auto peer = PtyPeer();
    ASSERT_TRUE(peer);
    ToolProcess tool;
    ASSERT_TRUE(tool.Start({"cat", peer->Def("9600,N,8,1"), "--hex"}));
    ASSERT_TRUE(tool.Write("modbus01"));
    EXPECT_TRUE(tool.WaitOut("|MODBUS01|\n", 5000)) << tool.Out();
    tool.CloseInput();
    EXPECT_EQ(tool.Wait(10000), 0) << tool.Err();
}

TEST(ToolCatSerial, TimestampStartsEachChunk)
{
    auto peer = PtyPeer();
    ASSERT_TRUE(peer);
    const ToolResult r = RunTool({"cat", peer->Def("9600,N,8,1"), "--timestamp", "--timeout", "1000"}, "tick\n");
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 15u + 5u) << r.out;
    EXPECT_EQ(r.out[0], '[');
    EXPECT_EQ(r.out.substr(13), "] TICK\n");
}

// Milliseconds since local midnight now, as --timestamp counts them.
long LocalMsOfDay()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    return ((local.tm_hour * 60L + local.tm_min) * 60 + local.tm_sec) * 1000 + now.tv_nsec / 1000000;
}

// A hex line carries the time its first byte came, not the time it was
// written out: bytes that trickle in keep a line open well past that.
TEST(ToolCatSerial, HexLineIsStampedWhenItsFirstByteCame)
{
    PtyLine line;
    ASSERT_TRUE(line.Ok()) << line.Error();
    ToolProcess tool;
    ASSERT_TRUE(tool.Start({"cat", line.Def("115200,N,8,1"), "--hex", "--timestamp", "--timeout", "300"}));
    ASSERT_TRUE(tool.Write("go"));
    ASSERT_EQ(line.ReadMaster(2, 10000), "go");
    long half = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 8)
            half = LocalMsOfDay();
        ASSERT_TRUE(line.WriteMaster(std::string(1, static_cast<char>('a' + i))));
        usleep(12000);
    }
    tool.CloseInput();
    ASSERT_EQ(tool.Wait(10000), 0) << tool.Err();
    const std::string& out = tool.Out();
    ASSERT_GE(out.size(), 15u) << out;
    ASSERT_EQ(out[0], '[') << out;
    const long stamp = ((std::stol(out.substr(1, 2)) * 60 + std::stol(out.substr(4, 2))) * 60 +
                        std::stol(out.substr(7, 2))) * 1000 + std::stol(out.substr(10, 3));
    EXPECT_LE(stamp, half) << out;
}

TEST(ToolCatSerial, LateReplyWithinTheIdleTimeIsKept)
{
    auto peer = PtyPeer(700);
    ASSERT_TRUE(peer);
    const ToolResult r = RunTool({"cat", peer->Def("9600,N,8,1"), "--timeout", "3000"}, "slow");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "SLOW");
}

// The idle time runs only once input has ended: input that pauses longer
// than it is still copied.
TEST(ToolCatSerial, InputThatPausesPastTheIdleTimeIsStillCopied)
{
    auto peer = PtyPeer();
    ASSERT_TRUE(peer);
    ToolProcess tool;
    ASSERT_TRUE(StartCat(tool, {"cat", peer->Def("9600,N,8,1"), "--timeout", "200"}));
    usleep(800000);
    ASSERT_TRUE(tool.Write("late"));
    EXPECT_TRUE(tool.WaitOut("LATE", 5000)) << tool.Err();
    tool.CloseInput();
    EXPECT_EQ(tool.Wait(10000), 0) << tool.Err();
}

// The line answers each byte with two while the tool is still sending:
// the tool must read the answer while it writes, or both ends wait for
// each other.
TEST(ToolCatSerial, MegabyteIntoALineThatAnswersMoreComesBackWhole)
{
    const auto doubled = [](const std::string& in) {
        std::string out;
        for (char c : in)
            out.append(2, c);
        return out;
    };
    std::string error;
    auto peer = kit::EchoPeer::Pty(&error, kit::Answer{doubled});
    ASSERT_TRUE(peer) << error;
    const std::string input = BytePattern(1 << 20);
    const ToolResult r = RunTool({"cat", peer->Def("230400,N,8,1"), "--timeout", "1000"}, input, 120000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == doubled(input)) << r.out.size() << " bytes came back";
}

// Input that has ended still reaches the line whole, however short the
// idle time.
TEST(ToolCatSerial, EndOfInputWaitsForTheLineToTakeAll)
{
    PtyLine line;
    ASSERT_TRUE(line.Ok()) << line.Error();
    const std::string input = BytePattern(1 << 20, 7);
    std::string got;
    std::thread reader([&] { got = line.ReadMaster(input.size(), 60000); });
    const ToolResult r = RunTool({"cat", line.Def("230400,N,8,1"), "--timeout", "0"}, input, 60000);
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(got == input) << got.size() << " of " << input.size() << " bytes";
}

// A stop signal before the input ended is told from an orderly end, as a
// shell reports a process the signal killed; so is one that comes while
// the tool waits for a line to come back.
TEST(ToolCatSerial, StopSignalExitsWith128PlusTheSignal)
{
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        auto peer = PtyPeer();
        ASSERT_TRUE(peer);
        ToolProcess tool;
        ASSERT_TRUE(StartCat(tool, {"cat", peer->Def("9600,N,8,1")}));
        tool.Signal(sig);
        EXPECT_EQ(tool.Wait(10000), 128 + sig) << sig << ": " << tool.Err();
    }
    std::string error;
    auto tcp = kit::EchoPeer::Tcp(&error, UpperCase());
    ASSERT_TRUE(tcp) << error;
    ToolProcess waiting;
    ASSERT_TRUE(StartCat(waiting, {"cat", tcp->Def(), "--reconnect", "--quiet"}));
    tcp.reset();
    ASSERT_TRUE(waiting.WaitErr("waiting for", 10000)) << waiting.Err();
    waiting.Signal(SIGTERM);
    EXPECT_EQ(waiting.Wait(10000), 128 + SIGTERM) << waiting.Err();
}

// Standard output that fails (a full disk) ends the copy with status 1,
// saying so.
TEST(ToolCatSerial, FailingStandardOutputEndsWithStatus1)
{
    auto peer = PtyPeer();
    ASSERT_TRUE(peer);
    ToolStart start;
    start.stdoutPath = "/dev/full";
    const ToolResult r = RunTool({"cat", peer->Def("9600,N,8,1"), "--timeout", "5000"}, "reply", 30000, start);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write to standard output"), std::string::npos) << r.err;
}

// A line whose far end stops reading stops the tool taking input: what it
// holds stays bounded, and once the far end reads again every byte comes.
TEST(ToolCatSerial, LineThatStopsDrainingStopsTheInput)
{
    PtyLine line;
    ASSERT_TRUE(line.Ok()) << line.Error();
    ToolProcess tool;
    ASSERT_TRUE(tool.Start({"cat", line.Def("230400,N,8,1"), "--timeout", "200"}));
    ChunkFeeder input([&tool](const std::string& chunk) { return tool.Write(chunk); }, 64 << 10, 128);
    // What the tool holds is at most what it took.
    EXPECT_LT(input.BytesOnceStalled(), 4u << 20) << "the tool took input that the line does not take";
    const std::string got = line.ReadMaster(input.Total(), 60000);
    input.Join();
    tool.CloseInput();
    EXPECT_EQ(tool.Wait(10000), 0) << tool.Err();
    EXPECT_TRUE(input.Whole(got)) << got.size() << " of " << input.Total() << " bytes";
}

// Standard output that nobody reads holds back the line alone: the tool
// never writes more than the pipe has room for, so it goes on copying
// input to the line, and once output is read every byte comes in order.
TEST(ToolCatSerial, OutputNobodyReadsHoldsBackOnlyTheLine)
{
    PtyLine line;
    ASSERT_TRUE(line.Ok()) << line.Error();
    ToolProcess tool;
    ASSERT_TRUE(tool.Start({"cat", line.Def("230400,N,8,1"), "--timeout", "200"}));
    // The line is open (and flushed) once the tool's first bytes came.
    ASSERT_TRUE(tool.Write("ping"));
    ASSERT_EQ(line.ReadMaster(4, 10000), "ping");
    // Small pieces, many more than the pipe and the tool's queue hold,
    // waiting while the line is full.
    const auto toTool = [&line](const std::string& chunk) {
        for (std::size_t sent = 0; sent < chunk.size();) {
            pollfd pfd{line.Master(), POLLOUT, 0};
            const ssize_t n = poll(&pfd, 1, 20000) > 0 ? write(line.Master(), chunk.data() + sent, chunk.size() - sent) : -1;
            if (n < 0 && errno != EAGAIN)
                return false;
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        return true;
    };
    ChunkFeeder fromLine(toTool, 100, 8000);
    fromLine.BytesOnceStalled();
    ASSERT_TRUE(tool.Write("to the line"));
    EXPECT_EQ(line.ReadMaster(11, 10000), "to the line") << "the tool blocked on its output";
    tool.CloseInput();
    EXPECT_EQ(tool.Wait(60000), 0) << tool.Err();
    fromLine.Join();
    EXPECT_TRUE(fromLine.Whole(tool.Out())) << tool.Out().size() << " of " << fromLine.Total() << " bytes";
}

// Output to a regular file, which is written without a poll, gets every
// byte in order.
TEST(ToolCatSerial, OutputToAFileGetsEveryByte)
{
    auto peer = PtyPeer();
    ASSERT_TRUE(peer);
    const std::string dir = MakeTempDir("cat-file");
    const std::string path = dir + "/out";
    std::ofstream(path).close();
    ToolStart start;
    start.stdoutPath = path;
    const std::string input = BytePattern(256 << 10, 3);
    const ToolResult r = RunTool({"cat", peer->Def("230400,N,8,1"), "--timeout", "1000"}, input, 60000, start);
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream file(path, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == Upper(input)) << got.size() << " of " << input.size() << " bytes";
    RemoveTree(dir);
}

// An idle network device costs the tool a wake-up a second at most.
TEST(ToolCatNet, IdleDeviceRarelyWakesTheTool)
{
    std::string error;
    auto peer = kit::EchoPeer::Tcp(&error, UpperCase());
    ASSERT_TRUE(peer) << error;
    ToolProcess tool;
    ASSERT_TRUE(StartCat(tool, {"cat", peer->Def()}));
    usleep(300000);
    const long before = Switches(tool.Pid());
    usleep(4000000);
    EXPECT_LE(Switches(tool.Pid()) - before, 10);
    tool.CloseInput();
    EXPECT_EQ(tool.Wait(10000), 0);
}

// --log appends what the line sent, run after run; the idle time after
// the end of input is kept to, give or take the scheduler.
TEST(ToolCatSerial, LogAppendsWhatTheLineSent)
{
    auto peer = PtyPeer();
    ASSERT_TRUE(peer);
    const std::string dir = MakeTempDir("cat-log");
    ASSERT_FALSE(dir.empty());
    const std::string log = dir + "/line.log";
    for (const char* input : {"one", "two"}) {
        const Stopwatch start;
        const ToolResult r = RunTool({"cat", peer->Def("9600,N,8,1"), "--log", log, "--timeout", "300"}, input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, Upper(input));
        EXPECT_LT(start.Ms(), 3000);
    }
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "ONETWO");
    RemoveTree(dir);
}

// The network device prints diagnostic lines on the process's standard
// output; the tool's output must carry the data alone.
TEST(ToolCatNet, TcpDataOnStdoutDiagnosticsOnStderrOrDropped)
{
    for (const bool quiet : {false, true}) {
        std::string error;
        auto peer = kit::EchoPeer::Tcp(&error, UpperCase());
        ASSERT_TRUE(peer) << error;
        std::vector<std::string> args = {"cat", peer->Def(), "--timeout", "1500"};
        if (quiet)
            args.push_back("--quiet");
        const ToolResult r = RunTool(args, "hello tcp\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "HELLO TCP\n");
        EXPECT_EQ(r.err.find("CSerNet::Read recv start:") != std::string::npos, !quiet) << r.err;
    }
}

TEST(ToolCatNet, UdpUnicastReply)
{
    std::string error;
    auto peer = kit::EchoPeer::Udp(&error, UpperCase());
    ASSERT_TRUE(peer) << error;
    const ToolResult r = RunTool({"cat", peer->Def(), "--timeout", "1500"}, "datagram");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "DATAGRAM");
}

TEST(ToolCatNet, PeerThatClosesEndsTheCopyBeforeTheIdleTime)
{
    std::string error;
    auto peer = kit::EchoPeer::Tcp(&error, UpperCase(0, 5));
    ASSERT_TRUE(peer) << error;
    const Stopwatch start;
    const ToolResult r = RunTool({"cat", peer->Def(), "--timeout", "120000"}, "close", 60000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_LT(start.Ms(), 60000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "CLOSE");
    EXPECT_NE(r.err.find("closed"), std::string::npos) << r.err;
}

// With --reconnect a peer that closes is waited for, and the copy goes on.
TEST(ToolCatNet, ReconnectGoesOnWithTheNextConnection)
{
    std::string error;
    auto peer = kit::EchoPeer::Tcp(&error, UpperCase(0, 4));
    ASSERT_TRUE(peer) << error;
    ToolProcess tool;
    ASSERT_TRUE(tool.Start({"cat", peer->Def(), "--reconnect", "--quiet"}));
    ASSERT_TRUE(tool.Write("ping"));
    ASSERT_TRUE(tool.WaitOut("PING", 10000)) << tool.Err();
    ASSERT_TRUE(tool.WaitErr("is back", 10000)) << tool.Err();
    EXPECT_NE(tool.Err().find("waiting for TCP 127.0.0.1 port " + std::to_string(peer->Port())), std::string::npos);
    ASSERT_TRUE(tool.Write("pong"));
    EXPECT_TRUE(tool.WaitOut("PINGPONG", 10000)) << tool.Out() << tool.Err();
    tool.Signal(SIGTERM);
    EXPECT_EQ(tool.Wait(10000), 128 + SIGTERM);
}

// A device that refuses every write ends the copy with status 1, saying so.
TEST(ToolCatNet, WriteThatKeepsFailingEndsWithStatus1)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    ToolStart start;
    start.noNetwork = true;
    const ToolResult r = RunTool({"cat", "b:7300", "--timeout", "5000"}, "broadcast", 30000, start);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("write to UDP broadcast"), std::string::npos) << r.err;
}

TEST(ToolCatNet, RefusedConnectionNamesHostPortAndWhy)
{
    LoopbackRefusingPort refusing;
    const std::string port = std::to_string(refusing.Port());
    const ToolResult r = RunTool({"cat", "127.0.0.1:" + port, "--timeout", "100"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open TCP 127.0.0.1 port " + port + " (connection refused)"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

struct PacedRun {
    int status = -1;
    std::string out;
    std::string err;         // what standard error showed, pty or pipe
    long idleSwitches = -1;  // the tool's wake-ups while input stayed open and idle
};

// cat with its standard error on a pseudo-terminal the test made (with
// `terminal`) or a pipe, `input` fed in even slices over `feedMs`, then
// `idleMs` with input open and nothing moving, then the end of input.
// One loop reads every output as it comes and writes without blocking.
PacedRun RunPaced(const std::vector<std::string>& args, bool terminal, const std::string& input,
                  int feedMs, int idleMs)
{
    PacedRun run;
    std::string error;
    int in[2], out[2], err[2] = {-1, -1};
    if (terminal) {
        // The test keeps a slave open too: a master without one polls a
        // hang-up before the tool has opened its own.
        std::string slave;
        err[0] = kit::OpenPtyMaster(&slave, &error);
        err[1] = err[0] >= 0 ? open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        EXPECT_GE(err[1], 0) << error;
    } else if (pipe2(err, O_CLOEXEC) != 0) {
        return run;
    }
    if (err[1] < 0 || pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return run;
    std::vector<std::string> cmd = ToolCommand(args);
    std::vector<char*> argv;
    for (std::string& part : cmd)
        argv.push_back(&part[0]);
    argv.push_back(nullptr);
    signal(SIGPIPE, SIG_IGN);
    const pid_t pid = fork();
    if (pid == 0) {
        if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
            _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (!terminal)
        close(err[1]);
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    int inFd = in[1];
    const int slices = feedMs / 50 > 0 ? feedMs / 50 : 1;
    const std::size_t slice = input.size() / static_cast<std::size_t>(slices) + 1;
    std::size_t fed = 0;
    long before = -1;
    const Stopwatch clock;
    const auto take = [](int fd, std::string* into) {
        char buf[65536];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            into->append(buf, static_cast<std::size_t>(n));
        return n > 0;
    };
    // Standard output ends with the tool.
    bool outOpen = true;
    while (outOpen && clock.Ms() < feedMs + idleMs + 30000) {
        const long long now = clock.Ms();
        // Input falls behind the schedule rather than block the loop.
        const std::size_t due =
            std::min(input.size(), slice * static_cast<std::size_t>(now / 50 + 1));
        if (before < 0 && fed == input.size() && now >= feedMs + 500)
            before = Switches(pid);
        if (inFd >= 0 && fed == input.size() && now >= feedMs + idleMs) {
            run.idleSwitches = before >= 0 ? Switches(pid) - before : -1;
            close(inFd);
            inFd = -1;
        }
        pollfd pfd[3] = {
            {out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {fed < due ? inFd : -1, POLLOUT, 0}};
        if (poll(pfd, 3, 10) < 0 && errno != EINTR)
            break;
        if (pfd[0].revents != 0)
            outOpen = take(out[0], &run.out);
        if ((pfd[1].revents & POLLIN) != 0)
            take(err[0], &run.err);
        if (pfd[2].revents != 0) {
            const ssize_t n = write(inFd, input.data() + fed, due - fed);
            if (n > 0)
                fed += static_cast<std::size_t>(n);
        }
    }
    // What standard error still holds.
    for (pollfd pfd = {err[0], POLLIN, 0}; poll(&pfd, 1, 200) > 0 && take(err[0], &run.err);)
        ;
    for (int fd : {inFd, out[0], err[0], terminal ? err[1] : -1})
        if (fd >= 0)
            close(fd);
    int status = 0;
    const Stopwatch ending;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (ending.Ms() > 5000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return run;
        }
        usleep(10000);
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// On a terminal's standard error a long transfer shows one line that is
// rewritten about once a second and ended with the totals; nothing of it
// reaches standard output, and an idle line costs no wake-ups for it.
// Without a terminal standard error stays as it was.
TEST(ToolCatSerial, ProgressLineOnATerminalOnly)
{
    auto peer = PtyPeer();
    ASSERT_TRUE(peer);
    const std::string input = BytePattern(256 << 10, 3);
    const std::vector<std::string> args = {"cat", peer->Def("115200,N,8,1"), "--timeout", "300"};

    const PacedRun shown = RunPaced(args, true, input, 2500, 3000);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(shown.out == Upper(input))
        << shown.out.size() << " of " << input.size() << " bytes";
    EXPECT_EQ(shown.out.find("sent "), std::string::npos);
    // The line discipline makes the newline CR LF.
    ASSERT_GE(shown.err.size(), 2u) << shown.err;
    EXPECT_EQ(shown.err.compare(shown.err.size() - 2, 2, "\r\n"), 0) << shown.err;
    std::size_t updates = 0;
    for (std::size_t at = shown.err.find("\rsent "); at != std::string::npos;
         at = shown.err.find("\rsent ", at + 1))
        ++updates;
    EXPECT_GE(updates, 3u) << shown.err;
    const std::size_t last = shown.err.rfind("\rsent ");
    ASSERT_NE(last, std::string::npos) << shown.err;
    const std::string final = shown.err.substr(last + 1, shown.err.size() - last - 3);
    EXPECT_EQ(final.rfind("sent 256 KiB, received 256 KiB, ", 0), 0u) << final;
    EXPECT_NE(final.find(" KiB/s"), std::string::npos) << final;
    EXPECT_EQ(final.find('\n'), std::string::npos) << final;
    EXPECT_GE(shown.idleSwitches, 0);
    EXPECT_LE(shown.idleSwitches, 10);

    const PacedRun quiet = RunPaced(args, false, input, 1500, 0);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_TRUE(quiet.out == Upper(input))
        << quiet.out.size() << " of " << input.size() << " bytes";
    EXPECT_EQ(quiet.err, "");
}

// A kibibyte is shown as one, not as 1024 bytes.
TEST(ToolCatSerial, ProgressCountsAKibibyteAsOne)
{
    auto peer = PtyPeer();
    ASSERT_TRUE(peer);
    const PacedRun run =
        RunPaced({"cat", peer->Def("115200,N,8,1"), "--timeout", "300"}, true, BytePattern(1024, 5), 1500, 0);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::size_t last = run.err.rfind("\rsent ");
    ASSERT_NE(last, std::string::npos) << run.err;
    EXPECT_EQ(run.err.compare(last, 32, "\rsent 1.0 KiB, received 1.0 KiB,"), 0) << run.err;
}

}  // namespace
