// tqser bridge --connect: the bridge dials a server the test runs on
// loopback and serves it the line.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>

#include "Stopwatch.h"
#include "tool_bridge.h"
#include "tool_run.h"

namespace {

// --connect: refused while nothing listens (said once), then served; the
// server goes away and comes back on its port, and the bridge dials again
// and carries bytes again, the loss said once.
TEST(ToolBridge, ConnectDialsAgainWhenTheServerComesBack)
{
    auto peer = UpperLine();
    ASSERT_TRUE(peer);
    const int port = FreePort();
    const std::string where = "127.0.0.1:" + std::to_string(port);
    ToolProcess bridge;
    ASSERT_TRUE(bridge.Start({"bridge", peer->Def("115200,N,8,1"), "--connect", where, "--quiet"}));
    ASSERT_TRUE(bridge.WaitErr("cannot connect to " + where, 10000)) << bridge.Err();

    int server = ListenOn(port);
    ASSERT_GE(server, 0);
    int conn = AcceptWithin(server, 10000);
    ASSERT_GE(conn, 0) << bridge.Err();
    EXPECT_TRUE(Exchange(conn, "dialled out"));
    EXPECT_TRUE(bridge.WaitErr("connected to " + where, 5000)) << bridge.Err();

    close(conn);
    close(server);
    ASSERT_TRUE(bridge.WaitErr("connection to " + where + " lost", 5000)) << bridge.Err();
    // Long enough for an attempt or two to be refused.
    usleep(1500000);
    server = ListenOn(port);
    ASSERT_GE(server, 0);
    conn = AcceptWithin(server, 15000);
    ASSERT_GE(conn, 0) << bridge.Err();
    EXPECT_TRUE(Exchange(conn, "back again"));
    EXPECT_TRUE(bridge.WaitErr("connected to " + where + " again", 5000)) << bridge.Err();
    EXPECT_EQ(LinesWith(bridge.Err(), "lost").size(), 1u) << bridge.Err();
    EXPECT_EQ(LinesWith(bridge.Err(), "cannot connect").size(), 1u) << bridge.Err();
    close(conn);
    close(server);
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(10000), 0) << bridge.Err();
}

// A server that closes each connection at once: the pause before the
// next dial doubles from a second, since no connection lasted.
TEST(ToolBridge, ConnectPauseGrowsWhileConnectionsAreShort)
{
    auto peer = UpperLine();
    ASSERT_TRUE(peer);
    const int port = FreePort();
    const int server = ListenOn(port);
    ASSERT_GE(server, 0);
    ToolProcess bridge;
    ASSERT_TRUE(bridge.Start({"bridge", peer->Def("115200,N,8,1"), "--connect", "127.0.0.1:" + std::to_string(port),
                              "--quiet"}));
    // Dials at about 0, 1 and 3 s; the next comes at 7 s.
    int dials = 0;
    const Stopwatch clock;
    for (long long left = 5000; left > 0; left = 5000 - clock.Ms()) {
        const int conn = AcceptWithin(server, static_cast<int>(left));
        if (conn < 0)
            break;
        ++dials;
        close(conn);
    }
    EXPECT_EQ(dials, 3) << bridge.Err();
    close(server);
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(10000), 0) << bridge.Err();
}

}  // namespace
