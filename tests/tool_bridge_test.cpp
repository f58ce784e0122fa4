// tqser bridge end to end, whatever serves its line: the options it takes,
// its log, and its end by a signal.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "LoopbackPeer.h"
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

}  // namespace
