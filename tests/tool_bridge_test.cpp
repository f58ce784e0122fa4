// tqser bridge end to end, whatever serves its line: the options it takes,
// its log, and its end by a signal.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "LoopbackPeer.h"
#include "ProcStat.h"
#include "PtyLine.h"
#include "Stopwatch.h"
#include "tool_bridge.h"
#include "tool_run.h"

namespace {

// --log on a FIFO nobody reads yet: the bridge starts, says once that the
// log waits, and logs once a reader has opened it; a reader that goes is
// said, and the next one is logged to again.
TEST_F(ToolBridgeListen, LogOnAFifoWaitsForItsReader)
{
    const std::string dir = MakeTempDir("log-fifo");
    const std::string fifo = dir + "/log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(StartBridge({"--log", fifo}));
    EXPECT_NE(m_bridge.Err().find("the log '" + fifo + "' has no reader yet"), std::string::npos) << m_bridge.Err();
    for (int round = 0; round < 2; ++round) {
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        std::string got;
        for (int i = 0; i < 50 && got.find("line") == std::string::npos; ++i) {
            ASSERT_TRUE(m_line.WriteMaster("line"));
            got += ReadSome(reader, 64, 100);
        }
        EXPECT_NE(got.find("line"), std::string::npos) << m_bridge.Err();
        close(reader);
        if (round == 0) {
            for (int i = 0; i < 50 && !m_bridge.WaitErr("lost its reader", 100); ++i)
                ASSERT_TRUE(m_line.WriteMaster("gone"));
            EXPECT_NE(m_bridge.Err().find("lost its reader"), std::string::npos) << m_bridge.Err();
        }
    }
    RemoveTree(dir);
}

// A bridge over `peer`'s TCP device, listening on `port`, with a client
// it announced (`small`: a small receive buffer) in `*client`.
void StartOverPeer(ToolProcess& bridge, LoopbackPeer& peer, int port, bool small, int* client)
{
    ASSERT_TRUE(bridge.Start({"bridge", peer.Def(), "--listen", std::to_string(port)}));
    ASSERT_TRUE(peer.Accept(10000));
    ASSERT_TRUE(bridge.WaitErr("one client at a time", 10000)) << bridge.Err();
    *client = small ? ConnectSmall(port) : Connect(port);
    ASSERT_GE(*client, 0);
    ASSERT_TRUE(bridge.WaitErr("connected", 5000)) << bridge.Err();
}

// SIGTERM ends a bridge over a network device promptly, "stopped" said:
// while its reader thread waits on a silent peer, and while the bytes of a
// client wait for a peer that reads none.
TEST(ToolBridge, SigtermEndsABridgeOverANetworkDevice)
{
    for (const bool flood : {false, true}) {
        SCOPED_TRACE(flood ? "writes to the device held up" : "reader waiting");
        LoopbackPeer peer;
        const int port = FreePort();
        ToolProcess bridge;
        int client = -1;
        ASSERT_NO_FATAL_FAILURE(StartOverPeer(bridge, peer, port, false, &client));
        if (flood) {
            const std::string chunk(65536, 'x');
            int turns = 0;
            for (pollfd pfd = {client, POLLOUT, 0}; turns < 1000 && poll(&pfd, 1, 500) > 0; ++turns)
                ASSERT_GT(write(client, chunk.data(), chunk.size()), 0);
            EXPECT_LT(turns, 1000) << "the bridge never held the client back";
        } else {
            usleep(300000);
        }
        bridge.Signal(SIGTERM);
        EXPECT_EQ(bridge.Wait(5000), 0) << bridge.Err();
        EXPECT_NE(bridge.Err().find("stopped"), std::string::npos) << bridge.Err();
        close(client);
    }
}

// SIGTERM ends a bridge whose reader thread is blocked handing the
// device's bytes over: a lone client that reads nothing holds them back.
TEST(ToolBridge, SigtermEndsABridgeWhoseReaderThreadIsHeldUp)
{
    LoopbackPeer peer;
    const int port = FreePort();
    ToolProcess bridge;
    int client = -1;
    ASSERT_NO_FATAL_FAILURE(StartOverPeer(bridge, peer, port, true, &client));
    const std::string chunk(65536, 'y');
    int turns = 0;
    for (pollfd pfd = {peer.Conn(), POLLOUT, 0}; turns < 1000 && poll(&pfd, 1, 500) > 0; ++turns)
        ASSERT_GT(send(peer.Conn(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL), 0);
    EXPECT_LT(turns, 1000) << "the bridge never held the device back";
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(5000), 0) << bridge.Err();
    EXPECT_NE(bridge.Err().find("stopped"), std::string::npos) << bridge.Err();
    close(client);
}

// More bytes in one turn than one write hands a network device (twenty
// clients' 4 KiB, while the bridge was stopped): the rest follows in the
// next turns, though nothing else happens.
TEST(ToolBridge, ManyClientsBytesAllReachANetworkDevice)
{
    LoopbackPeer device;
    const int port = FreePort();
    ToolProcess bridge;
    ASSERT_TRUE(bridge.Start({"bridge", device.Def(), "--listen", std::to_string(port), "--clients", "20", "--quiet"}));
    ASSERT_TRUE(device.Accept(10000)) << bridge.Err();
    ASSERT_TRUE(bridge.WaitErr(" at a time", 10000)) << bridge.Err();
    std::vector<int> clients;
    for (int i = 0; i < 20; ++i)
        clients.push_back(Connect(port));
    for (int i = 0; i < 500 && LinesWith(bridge.Err(), " connected").size() < clients.size(); ++i)
        bridge.WaitErr("\n\n", 10);
    ASSERT_EQ(LinesWith(bridge.Err(), " connected").size(), clients.size()) << bridge.Err();
    bridge.Signal(SIGSTOP);
    const std::string chunk(4096, 'c');
    for (int fd : clients)
        ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    usleep(200000);
    bridge.Signal(SIGCONT);
    const std::size_t all = clients.size() * chunk.size();
    std::string got;
    for (int i = 0; i < 50 && got.size() < all; ++i)
        got += device.Receive(all - got.size(), 100);
    EXPECT_EQ(got.size(), all);
    for (int fd : clients)
        close(fd);
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(10000), 0) << bridge.Err();
}

TEST(ToolBridgeArgs, ListenAddressIsChecked)
{
    for (const auto& bad : {std::vector<std::string>{"--listen", "127.0.0.256:5000"}, {"--listen", "70000"},
                            std::vector<std::string>{}, {"--listen", "5000", "--idle-timeout", "0"},
                            {"--listen", "5000", "--idle-timeout", "1.5"}, {"--pty", "x", "--idle-timeout", "5"},
                            {"--connect", "5000"}, {"--connect", "127.0.0.1:0"}, {"--connect", "127.0.0.256:5000"},
                            {"--connect", "127.0.0.1:5000", "--listen", "5001"},
                            {"--connect", "127.0.0.1:5000", "--clients", "2"}, {"--pty", "x", "--rfc2217"}}) {
        std::vector<std::string> args = {"bridge", "ttyS0:9600"};
        args.insert(args.end(), bad.begin(), bad.end());
        const ToolResult r = RunTool(args);
        EXPECT_EQ(r.status, 2) << r.err;
    }
}

// The descriptor behind `fd` of process `pid`, as /proc names it ("" when
// it is not open).
std::string FdTarget(int pid, int fd)
{
    char target[256] = {};
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

// A daemon started with standard error closed (2>&-): descriptor 2 is not
// what the bridge opens next, the line or a client's socket, so that its
// messages reach neither.
TEST(ToolBridge, DaemonWithStandardErrorClosedKeepsItOffItsEnds)
{
    if (std::string(TQSER_TOOL_EMULATOR) != "")
        GTEST_SKIP() << "the emulator opens descriptors of its own before the tool runs";
    PtyLine line;
    ASSERT_TRUE(line.Ok()) << line.Error();
    const int port = FreePort();
    std::vector<std::string> cmd = ToolCommand({"bridge", line.Def("115200,N,8,1"), "--listen", std::to_string(port)});
    std::vector<char*> argv;
    for (std::string& part : cmd)
        argv.push_back(&part[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0)
            _exit(126);
        close(null);
        close(2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int client = -1;
    for (const Stopwatch clock; client < 0 && clock.Ms() < 10000; usleep(20000))
        client = Connect(port);
    EXPECT_GE(client, 0) << "the bridge never listened";
    // Through the line and back: the bridge has taken the client.
    if (client >= 0) {
        ASSERT_EQ(write(client, "up", 2), 2);
        EXPECT_EQ(line.ReadMaster(2, 5000), "up");
        ASSERT_TRUE(line.WriteMaster("down"));
        EXPECT_EQ(ReadSome(client, 4, 5000), "down");
        EXPECT_EQ(FdTarget(pid, 2), "/dev/null");
        close(client);
        // A client that went is a message: it reaches neither end.
        usleep(200000);
    }
    const int status = EndChild(pid, 10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(line.MasterPending(100), 0) << line.ReadMaster(256, 100);
}

// The index of the first line of `text` that starts with `start`; -1 when
// none does.
long LineStarting(const std::string& text, const std::string& start)
{
    std::istringstream lines(text);
    long index = 0;
    for (std::string line; std::getline(lines, line); ++index)
        if (line.compare(0, start.size(), start) == 0)
            return index;
    return -1;
}

// --hex: a partial line of one direction goes out when the other direction
// speaks, before that direction's lines; bytes of both directions that
// come in one turn of the loop (the bridge stopped meanwhile) show in the
// order they went, either way round.
TEST_F(ToolBridgeListen, HexFlushesAPartialLineWhenTheDirectionChanges)
{
    ASSERT_NO_FATAL_FAILURE(StartBridge({"--hex"}));
    const int client = Client();
    ASSERT_GE(client, 0) << m_bridge.Err();
    // Both directions' bytes wait for the bridge, then it takes them in one go.
    const auto together = [&](const std::string& toLine, const std::string& fromLine) {
        m_bridge.Signal(SIGSTOP);
        for (const Stopwatch clock; ProcessState(m_bridge.Pid()) != 'T' && clock.Ms() < 5000;)
            usleep(1000);
        ASSERT_EQ(ProcessState(m_bridge.Pid()), 'T');
        ASSERT_EQ(write(client, toLine.data(), toLine.size()), static_cast<ssize_t>(toLine.size()));
        ASSERT_TRUE(m_line.WriteMaster(fromLine));
        ASSERT_TRUE(m_line.WaitSlaveInput(static_cast<int>(fromLine.size()), 5000));
        usleep(100000);
        m_bridge.Signal(SIGCONT);
    };
    // Two bytes to the line, then a line and a bit from it, in one turn.
    ASSERT_NO_FATAL_FAILURE(together("ab", "0123456789abcdefghij"));
    ASSERT_TRUE(m_bridge.WaitOut("< 00000010  67 68 69 6a", 5000)) << m_bridge.Out();
    const std::string& out = m_bridge.Out();
    EXPECT_NE(LineStarting(out, "> 00000000  61 62"), -1) << out;
    EXPECT_LT(LineStarting(out, "> 00000000  61 62"), LineStarting(out, "< 00000000  30 31")) << out;
    // A turn's read of the client ends on a full line, the line's bytes
    // leave a partial one; the next turn's bytes to the line come after it.
    ASSERT_NO_FATAL_FAILURE(together(std::string(4096, 'A') + std::string(18, 'B'), "klmnopqrstuvwxyz0123"));
    ASSERT_TRUE(m_bridge.WaitOut("> 00001012  42 42", 5000)) << m_bridge.Out();
    ASSERT_TRUE(m_bridge.WaitOut("< 00000024  30 31 32 33", 5000)) << m_bridge.Out();
    EXPECT_LT(LineStarting(out, "< 00000024  30 31 32 33"), LineStarting(out, "> 00001002  42 42")) << out;
    close(client);
}

}  // namespace
