// Runs in a private network namespace with only loopback, so that joining a
// group and listening on every interface reach nothing beyond this
// process's own loopback, and looking up names that do not exist asks no
// name server.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Fds.h"
#include "LoopbackPeer.h"
#include "NetNamespace.h"
#include "ResolverFiles.h"
#include "SocketHandle.h"
#include "StdoutCapture.h"

using namespace fdtest;

namespace {

bool g_isolated = false;
bool g_filesOnly = false;

#define REQUIRE_ISOLATION()                                          \
    if (!g_isolated)                                                 \
    GTEST_SKIP() << "no private network namespace (making one needs root)"

#define REQUIRE_FILES_ONLY()                                         \
    if (!g_filesOnly)                                                \
    GTEST_SKIP() << "names cannot be kept to the resolver files"

const char* const GROUP = "239.1.2.3";
const char* const NO_SUCH_HOST = "no-such-host.invalid";

// Some environments (user-mode emulators among them) do not pass the
// multicast interface option on to the system at all.
bool MulticastInterfaceSupported()
{
    const int fd = BoundUdp();
    in_addr nic{};
    nic.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &nic, sizeof nic) == 0;
    close(fd);
    return ok;
}

TEST(SocketMulticast, JoinsReceivesAndLeavesAGroup)
{
    REQUIRE_ISOLATION();
    if (!MulticastInterfaceSupported())
        GTEST_SKIP() << "IP_MULTICAST_IF is not available here";
    CSocketHandle member;
    ASSERT_TRUE(member.CreateSocket("0.0.0.0", "0", AF_INET, SOCK_DGRAM, 0));
    const int fd = static_cast<int>(member.GetSocket());
    ASSERT_TRUE(member.AddMembership(GROUP, "127.0.0.1"));
    EXPECT_EQ(IntOpt(fd, IPPROTO_IP, IP_MULTICAST_TTL), 5);
    in_addr nic{};
    socklen_t len = sizeof nic;
    ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &nic, &len), 0);
    EXPECT_EQ(ntohl(nic.s_addr), 0x7F000001u);

    // A datagram to the group reaches the member: the join took effect.
    CSocketHandle sender;
    ASSERT_TRUE(sender.CreateSocket("127.0.0.1", "0", AF_INET, SOCK_DGRAM, 0));
    ASSERT_EQ(setsockopt(static_cast<int>(sender.GetSocket()), IPPROTO_IP, IP_MULTICAST_IF, &nic,
                         sizeof nic),
              0);
    SockAddrIn to;
    to.CreateFrom(GROUP, std::to_string(BoundPort(fd)).c_str(), AF_INET);
    unsigned char data[] = "group";
    ASSERT_EQ(sender.Write(data, 5, to, 1000), 5);
    unsigned char buf[16];
    int got = 0;
    {
        StdoutCapture quiet;
        got = member.Read(buf, sizeof buf, nullptr, 2000);
    }
    EXPECT_EQ(got, 5);

    EXPECT_TRUE(member.DropMembership(GROUP, "127.0.0.1"));
    SetLastError(0);
    EXPECT_FALSE(member.DropMembership(GROUP, "127.0.0.1"));
    EXPECT_EQ(GetLastError(), EADDRNOTAVAIL);
}

TEST(SocketMulticast, ARefusedInterfaceGives92)
{
    REQUIRE_ISOLATION();
    CSocketHandle h;
    ASSERT_TRUE(h.CreateSocket("127.0.0.1", "0", AF_INET, SOCK_DGRAM, 0));
    SetLastError(0);
    EXPECT_FALSE(h.AddMembership(GROUP, "10.9.9.9"));  // on no interface here
    EXPECT_EQ(GetLastError(), 92);
    errno = EDOM;
    EXPECT_EQ(WSAGetLastError(), EDOM) << "the 92 was taken, not left pending";
}

// AddMembership records the type check as WSAGetLastError has it, while
// DropMembership names the wrong type with 92.
TEST(SocketMulticast, AStreamSocketIsRefusedInTwoWays)
{
    REQUIRE_ISOLATION();
    CSocketHandle h;
    ASSERT_TRUE(h.CreateSocket("127.0.0.1", "0", AF_INET, SOCK_STREAM, 0));
    WSASetLastError(77);
    EXPECT_FALSE(h.AddMembership(GROUP, "127.0.0.1"));
    EXPECT_EQ(GetLastError(), 77);

    WSASetLastError(77);
    EXPECT_FALSE(h.DropMembership(GROUP, "127.0.0.1"));
    EXPECT_EQ(GetLastError(), 92);
    errno = EDOM;
    EXPECT_EQ(WSAGetLastError(), EDOM);
}

TEST(SocketNames, AnUnresolvableHostIsAllOnes)
{
    REQUIRE_FILES_ONLY();
    EXPECT_EQ(CSocketHandle::GetIPAddress(NO_SUCH_HOST), 0xFFFFFFFFul);
    SockAddrIn a;
    EXPECT_TRUE(a.CreateFrom(NO_SUCH_HOST, "0", AF_INET));
    EXPECT_EQ(a.sin_addr.s_addr, 0xFFFFFFFFu);
    EXPECT_EQ(a.sin_port, 0);
}

// The local record is checked, not bound: a local name that does not
// resolve still lets the connection be made.
TEST(SocketNames, ConnectToDoesNotBindTheLocalRecord)
{
    REQUIRE_FILES_ONLY();
    LoopbackPeer peer;
    CSocketHandle h;
    ASSERT_TRUE(h.ConnectTo(NO_SUCH_HOST, "127.0.0.1", peer.PortText().c_str(), AF_INET,
                            SOCK_STREAM));
    ASSERT_TRUE(peer.Accept(5000));
}

TEST(SocketListen, TheWildcardAddressListensOnEveryInterface)
{
    REQUIRE_ISOLATION();
    CSocketHandle server;
    ASSERT_TRUE(server.CreateSocket("0.0.0.0", "5000", AF_INET, SOCK_STREAM, 2));
    SockAddrIn local;
    ASSERT_TRUE(server.GetSockName(local));
    EXPECT_EQ(local.sin_addr.s_addr, 0u);
    EXPECT_EQ(ntohs(local.sin_port), 5000);
    const int fd = static_cast<int>(server.GetSocket());
    EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);

    CSocketHandle client;
    ASSERT_TRUE(client.ConnectTo("127.0.0.1", "127.0.0.1", "5000", AF_INET, SOCK_STREAM));
    CSocketHandle accepted;
    ASSERT_TRUE(accepted.Attach(CSocketHandle::WaitForConnection(server.GetSocket())));
    EXPECT_GE(accepted.GetSocket(), 0);

    // A null record: the wildcard address and a port of the system's choosing.
    CSocketHandle any;
    ASSERT_TRUE(any.CreateSocket("0.0.0.0", "0", AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(any.GetSockName(local));
    EXPECT_EQ(local.sin_addr.s_addr, 0u);
    EXPECT_NE(local.sin_port, 0);
}

// A server that names no host listens on every interface, not on the
// address behind the machine's name (a loopback alias, or none at all).
class SocketListenNoHost : public testing::TestWithParam<const char*> {};

TEST_P(SocketListenNoHost, BindsTheWildcardAddress)
{
    REQUIRE_ISOLATION();
    CSocketHandle server;
    ASSERT_TRUE(server.CreateSocket(GetParam(), "0", AF_INET, SOCK_STREAM, 0));
    SockAddrIn local;
    ASSERT_TRUE(server.GetSockName(local));
    EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_NE(local.sin_port, 0);
    CSocketHandle client;
    EXPECT_TRUE(client.ConnectTo("127.0.0.1", "127.0.0.1",
                                 std::to_string(ntohs(local.sin_port)).c_str(), AF_INET,
                                 SOCK_STREAM));
}

INSTANTIATE_TEST_SUITE_P(Hosts, SocketListenNoHost, testing::Values(nullptr, ""),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return info.param ? "Empty" : "Null";
                         });

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    std::string why;
    g_isolated = EnterPrivateNetwork(&why);
    g_filesOnly = g_isolated && UseOwnResolverFiles(&why);
    if (!g_isolated)
        std::fprintf(stderr, "cannot create the private network namespace, the tests are skipped: %s\n", why.c_str());
    else if (!g_filesOnly)
        std::fprintf(stderr, "name tests skipped: %s\n", why.c_str());
    return RUN_ALL_TESTS();
}
