// The bridge's own network side over IPv6: listening on ::1 and on :: (IPv4
// clients too, named as plain IPv4), --allow with IPv6 prefixes and an
// IPv4 client of :: against IPv4 networks, dialling out to ::1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "NetNamespace.h"
#include "tool_bridge.h"

namespace {

// Runs the bridge as a child process with a TCP end on IPv6 and a line the test owns on the other,
// so that one Exchange on a socket proves the path to the line and back. SetUp skips the fixture's
// tests where ::1 cannot be bound, Start waits until the bridge announces that it listens, and
// TearDown ends m_bridge and checks its status. Tests that need a second bridge keep it local and
// end it themselves. The network environment is registered during static initialisation, before
// the tests run, and gtest owns it from then on.
const auto* const g_network = ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment);

// A TCP connection to [::1]:`port`, -1 when refused.
int Connect6(int port)
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// A listener of the test's own on [::1]:`port`.
int Listen6(int port)
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Must come before bind: it lets the port be taken again while old connections on it are still
    // in TIME_WAIT. With fd -1 the call merely fails, and the test of fd below catches that.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 4) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// Tries a real bind to ::1 instead of reading the system's configuration. Port 0 lets the kernel
// pick a free one, so the probe cannot clash with a port in use.
bool HasIpv6Loopback()
{
    const int fd = Listen6(0);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

class ToolBridgeIpv6 : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HasIpv6Loopback())
            GTEST_SKIP() << "no IPv6 loopback here";
        m_line = UpperLine();
        ASSERT_TRUE(m_line);
    }
    void TearDown() override
    {
        // gtest runs TearDown after a skipped or failed SetUp too, when no bridge was started and
        // there is nothing to signal.
        if (m_bridge.Pid() > 0) {
            m_bridge.Signal(SIGTERM);
            EXPECT_EQ(m_bridge.Wait(10000), 0) << m_bridge.Err();
        }
    }
    // Puts `more` after the subcommand and the line's definition. True only once "at a time" is on
    // standard error, so a client may connect right after. It suits --listen only; the dialling
    // test starts m_bridge directly.
    bool Start(const std::vector<std::string>& more)
    {
        std::vector<std::string> args{"bridge", m_line->Def("115200,N,8,1")};
        args.insert(args.end(), more.begin(), more.end());
        return m_bridge.Start(args) && m_bridge.WaitErr("at a time", 10000);
    }

    // Declared before m_bridge, so it is destroyed after it: the line outlives the bridge that
    // uses it.
    std::unique_ptr<kit::EchoPeer> m_line;
    ToolProcess m_bridge;
};

TEST_F(ToolBridgeIpv6, ListensOnIpv6LoopbackAndOnBothFamilies)
{
    const int port = FreePort();
    ASSERT_TRUE(Start({"--listen", "[::1]:" + std::to_string(port)})) << m_bridge.Err();
    EXPECT_TRUE(m_bridge.WaitErr("on [::1]:" + std::to_string(port), 5000)) << m_bridge.Err();
    int client = Connect6(port);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(Exchange(client, "six"));
    EXPECT_TRUE(m_bridge.WaitErr("client [::1]:", 5000)) << m_bridge.Err();
    close(client);
    // Ended here and not left to TearDown, since the second bridge below opens the same line.
    m_bridge.Signal(SIGTERM);
    EXPECT_EQ(m_bridge.Wait(10000), 0);

    // [::] takes both; an IPv4 client is named as plain IPv4.
    const int both = FreePort();
    ToolProcess dual;
    ASSERT_TRUE(dual.Start({"bridge", m_line->Def("115200,N,8,1"), "--listen", "[::]:" + std::to_string(both),
                            "--clients", "2"}));
    ASSERT_TRUE(dual.WaitErr("at a time", 10000)) << dual.Err();
    // Both clients are connected at the same time, hence --clients 2 above.
    const int v4 = Connect(both);
    const int v6 = Connect6(both);
    ASSERT_GE(v4, 0);
    ASSERT_GE(v6, 0);
    EXPECT_TRUE(Exchange(v4, "four"));
    EXPECT_TRUE(dual.WaitErr("client 127.0.0.1:", 5000)) << dual.Err();
    EXPECT_EQ(dual.Err().find("::ffff:"), std::string::npos) << dual.Err();
    close(v4);
    close(v6);
    dual.Signal(SIGTERM);
    EXPECT_EQ(dual.Wait(10000), 0) << dual.Err();
}

// --allow with IPv6 prefixes; an IPv4 client of [::] meets the IPv4 ones.
TEST_F(ToolBridgeIpv6, AllowTakesIpv6PrefixesAndMapsIpv4Clients)
{
    const int port = FreePort();
    ASSERT_TRUE(Start({"--listen", "[::]:" + std::to_string(port), "--clients", "2", "--allow", "::1/128,fd00::/8"}))
        << m_bridge.Err();
    const int v6 = Connect6(port);
    ASSERT_GE(v6, 0);
    EXPECT_TRUE(Exchange(v6, "in"));
    const int v4 = Connect(port);
    ASSERT_GE(v4, 0);
    EXPECT_TRUE(m_bridge.WaitErr("refused client 127.0.0.1:", 5000)) << m_bridge.Err();
    close(v4);
    close(v6);
    m_bridge.Signal(SIGTERM);
    EXPECT_EQ(m_bridge.Wait(10000), 0);

    const int other = FreePort();
    ToolProcess mapped;
    ASSERT_TRUE(mapped.Start({"bridge", m_line->Def("115200,N,8,1"), "--listen", "[::]:" + std::to_string(other),
                              "--allow", "127.0.0.0/8"}));
    ASSERT_TRUE(mapped.WaitErr("at a time", 10000)) << mapped.Err();
    const int four = Connect(other);
    ASSERT_GE(four, 0);
    EXPECT_TRUE(Exchange(four, "mapped"));
    close(four);
    mapped.Signal(SIGTERM);
    EXPECT_EQ(mapped.Wait(10000), 0) << mapped.Err();
}

TEST_F(ToolBridgeIpv6, DialsOutToIpv6)
{
    const int port = FreePort();
    // Listening before the bridge starts, so its first dial already finds a server.
    const int listener = Listen6(port);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(m_bridge.Start({"bridge", m_line->Def("115200,N,8,1"), "--connect", "[::1]:" + std::to_string(port)}));
    const int conn = AcceptWithin(listener, 10000);
    ASSERT_GE(conn, 0) << m_bridge.Err();
    EXPECT_TRUE(Exchange(conn, "out"));
    EXPECT_TRUE(m_bridge.WaitErr("dialling out to [::1]:" + std::to_string(port), 5000)) << m_bridge.Err();
    close(conn);
    close(listener);
}

// What cannot be an address is said so: an IPv6 address without brackets.
TEST(ToolBridgeIpv6Args, UnbracketedIpv6IsRefusedWithTheForm)
{
    // "::1:7000" is itself a valid IPv6 address with 7000 as its last group, so no port can be
    // told apart from it.
    const ToolResult r = RunTool({"bridge", "ttyS0:9600", "--listen", "::1:7000"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("in brackets: [::1]:7000"), std::string::npos) << r.err;
}

}  // namespace
