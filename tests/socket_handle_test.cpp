/*
 * Drives CSocketHandle against real sockets on the loopback address: taking over and giving up
 * descriptors, creating, connecting, accepting and closing. The tests look past the return values
 * and ask the system itself about options, close-on-exec, open descriptors and waiting
 * connections. Failure cases compare the number of open descriptors before and after, which
 * exposes a socket left behind. The last error outlives a call, so it is set to a known value
 * before each call whose error is checked. Ports are picked by the system and read back, which
 * keeps the tests independent of what else runs on the machine.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "Fds.h"
#include "LoopbackPeer.h"
#include "ResolverFiles.h"
#include "SocketHandle.h"
#include "StdoutCapture.h"

using namespace fdtest;

namespace {

// Differs from zero and from each error expected in these tests, so finding it again shows that a
// call neither recorded an error nor cleared the old one.
const int SENTINEL = 4242;

// A listener polls readable when a connection waits to be accepted. The zero timeout makes this a
// snapshot, and a poll error counts as nothing pending.
bool ListenerHasPending(int listener)
{
    pollfd pfd{listener, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0;
}

TEST(SocketHandle, AnEmptyHandleRefusesEverythingQuietly)
{
    CSocketHandle h;
    SockAddrIn addr;
    unsigned char buf[4] = {};
    // Set once for the whole run of calls: if any of them touched the last error, the check near
    // the end would fail.
    SetLastError(SENTINEL);
    EXPECT_FALSE(h.IsOpen());
    EXPECT_EQ(h.GetSocket(), -1);
    EXPECT_EQ(h.GetSocketType(), -1);
    EXPECT_FALSE(h.GetSockName(addr));
    EXPECT_FALSE(h.GetPeerName(addr));
    int readResult = 0;
    std::string out;
    {
        // Only Read runs under the capture. Its result is checked after the block, so a failure
        // message cannot end up in the captured text.
        StdoutCapture capture;
        readResult = h.Read(buf, sizeof buf, nullptr, 100);
        out = capture.Take();
    }
    EXPECT_EQ(readResult, -1);
    EXPECT_EQ(h.Write(buf, sizeof buf, nullptr, 100), -1);
    EXPECT_FALSE(h.AddMembership("239.1.2.3", "127.0.0.1"));
    EXPECT_FALSE(h.DropMembership("239.1.2.3", "127.0.0.1"));
    EXPECT_EQ(h.Detach(), -1);
    h.Close();
    EXPECT_EQ(GetLastError(), SENTINEL);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(CSocketHandle::InitLibrary(0x0202));
    EXPECT_TRUE(CSocketHandle::ReleaseLibrary());
}

TEST(SocketHandle, AttachKeepsTheFirstAndDetachHandsItBackOpen)
{
    const int a = BoundUdp();
    const int b = BoundUdp();
    CSocketHandle h;
    EXPECT_TRUE(h.Attach(a));
    // The refused descriptor still belongs to the caller, which is why b can be attached further
    // down once Detach has emptied the handle.
    EXPECT_FALSE(h.Attach(b));
    EXPECT_EQ(h.GetSocket(), a);
    EXPECT_EQ(h.GetSocketType(), SOCK_DGRAM);
    EXPECT_EQ(h.Detach(), a);
    EXPECT_FALSE(h.IsOpen());
    EXPECT_TRUE(IsOpenFd(a));
    EXPECT_TRUE(h.Attach(b));
    h.Close();
    EXPECT_FALSE(h.IsOpen());
    // Nothing may open a descriptor between Close and this check, because the system would hand
    // out the freed number again and it would look open.
    EXPECT_FALSE(IsOpenFd(b));
    // Detach gave ownership back, so the test has to close this one itself.
    close(a);
}

TEST(SocketHandle, CloseShutsTheConnectionDown)
{
    LoopbackPeer peer;
    {
        CSocketHandle h;
        ASSERT_TRUE(h.ConnectTo("127.0.0.1", "127.0.0.1", peer.PortText().c_str(), AF_INET,
                                SOCK_STREAM));
        ASSERT_TRUE(peer.Accept(5000));
    }  // the destructor closes
    EXPECT_EQ(peer.Receive(16, 5000), "");
    char c;
    // A result of 0 means the other side has ended the stream; a connection that is merely silent
    // would give -1 here.
    EXPECT_EQ(recv(peer.Conn(), &c, 1, MSG_DONTWAIT), 0) << "end of stream";
}

TEST(SocketHandle, QueriesOnANonSocketRecordTheError)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    CSocketHandle h;
    // A pipe end is a valid descriptor but no socket, so the queries get past the empty-handle
    // check and fail in the system call. The handle now owns this end, which leaves only fds[1]
    // for the test to close.
    h.Attach(fds[0]);
    SockAddrIn addr;
    SetLastError(0);
    EXPECT_EQ(h.GetSocketType(), -1);
    EXPECT_EQ(GetLastError(), ENOTSOCK);
    SetLastError(0);
    EXPECT_FALSE(h.GetSockName(addr));
    EXPECT_EQ(GetLastError(), ENOTSOCK);
    SetLastError(0);
    EXPECT_FALSE(h.GetPeerName(addr));
    EXPECT_EQ(GetLastError(), ENOTSOCK);
    h.Close();
    close(fds[1]);
}

// One options word and the outcome expected for it. The two flags say whether address reuse and
// broadcast are on afterwards, for example 1 and 0 for a stream socket with word 6, where the
// broadcast bits have no effect.
struct OptionCase {
    int type;
    unsigned int options;
    int reuse;
    int broadcast;
};

class CreateSocketOptions : public testing::TestWithParam<OptionCase> {};

// The broadcast mask is 6, so address reuse alone also enables broadcast on
// a datagram socket.
TEST_P(CreateSocketOptions, SetsWhatTheOptionsWordSelects)
{
    const OptionCase c = GetParam();
    CSocketHandle h;
    ASSERT_TRUE(h.CreateSocket("127.0.0.1", "0", AF_INET, c.type, c.options));
    const int fd = static_cast<int>(h.GetSocket());
    // Both sides are reduced to set or not set, because the system may report an enabled option as
    // some other nonzero number.
    EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_REUSEADDR) != 0, c.reuse != 0);
    EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_BROADCAST) != 0, c.broadcast != 0);
    // SO_ACCEPTCONN is set on a listening socket, so CreateSocket must also call listen for
    // streams and must not for datagrams.
    EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_ACCEPTCONN) != 0, c.type == SOCK_STREAM);
    EXPECT_EQ(h.GetSocketType(), c.type);
    EXPECT_TRUE(IsCloseOnExec(fd));

    SockAddrIn local;
    ASSERT_TRUE(h.GetSockName(local));
    EXPECT_EQ(ntohl(local.sin_addr.s_addr), 0x7F000001u);
    // Port 0 was asked for, so a nonzero port here proves that the bind took place.
    EXPECT_NE(local.sin_port, 0);
}

INSTANTIATE_TEST_SUITE_P(Words, CreateSocketOptions,
                         testing::Values(OptionCase{SOCK_STREAM, 2, 1, 0},
                                         OptionCase{SOCK_STREAM, 6, 1, 0},
                                         OptionCase{SOCK_STREAM, 0, 0, 0},
                                         OptionCase{SOCK_DGRAM, 0, 0, 0},
                                         OptionCase{SOCK_DGRAM, 1, 0, 0},
                                         OptionCase{SOCK_DGRAM, 2, 1, 1},
                                         OptionCase{SOCK_DGRAM, 4, 0, 1},
                                         OptionCase{SOCK_DGRAM, 6, 1, 1}));

TEST(SocketHandle, CreateSocketBindsTheNamedServiceAndAccepts)
{
    REQUIRE_NAMES();
    // Port 0: the system picks one that is free, so no other program can
    // take it between a probe and the bind.
    CSocketHandle server;
    ASSERT_TRUE(server.CreateSocket("localhost", "0", AF_INET, SOCK_STREAM, 2));
    const unsigned short port = BoundPort(static_cast<int>(server.GetSocket()));
    ASSERT_NE(port, 0);

    CSocketHandle client;
    // The system completes the connection into the listener's queue, so connecting returns before
    // anyone accepts and one thread can play both sides. The order matters: waiting first would
    // block for good.
    ASSERT_TRUE(client.ConnectTo(nullptr, "localhost", std::to_string(port).c_str(), AF_INET,
                                 SOCK_STREAM));
    const long accepted = CSocketHandle::WaitForConnection(server.GetSocket());
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(IsCloseOnExec(static_cast<int>(accepted)));

    SockAddrIn clientLocal, acceptedPeer;
    ASSERT_TRUE(client.GetSockName(clientLocal));
    CSocketHandle adopted;
    // The accepted descriptor comes back bare; attaching it gives it an owner that closes it at
    // the end of the test.
    adopted.Attach(accepted);
    ASSERT_TRUE(adopted.GetPeerName(acceptedPeer));
    // The far end of the accepted socket must be the client's own address and port, which shows
    // that both belong to the same connection.
    EXPECT_TRUE(clientLocal.IsEqual(acceptedPeer));
}

TEST(SocketHandle, AFilledHandleCreatesNothing)
{
    LoopbackPeer peer;
    CSocketHandle h;
    ASSERT_TRUE(h.CreateSocket("127.0.0.1", "0", AF_INET, SOCK_DGRAM, 0));
    const long held = h.GetSocket();
    const int fds = OpenFdCount();

    SetLastError(0);
    EXPECT_FALSE(h.CreateSocket("127.0.0.1", "0", AF_INET, SOCK_DGRAM, 0));
    EXPECT_EQ(GetLastError(), 5);
    SetLastError(0);
    EXPECT_FALSE(h.ConnectTo("127.0.0.1", "127.0.0.1", peer.PortText().c_str(), AF_INET,
                             SOCK_STREAM));
    EXPECT_EQ(GetLastError(), 5);
    // Checks that the refusal came before any connection attempt; an attempt dropped afterwards
    // would still have left an entry in the listener's queue.
    EXPECT_FALSE(ListenerHasPending(peer.Listener()));
    EXPECT_EQ(OpenFdCount(), fds);
    EXPECT_EQ(h.GetSocket(), held);
    EXPECT_EQ(h.GetSocketType(), SOCK_DGRAM);
}

TEST(SocketHandle, AFailedCreateClosesItsSocket)
{
    CSocketHandle taken;
    ASSERT_TRUE(taken.CreateSocket("127.0.0.1", "0", AF_INET, SOCK_STREAM, 0));
    const std::string port = std::to_string(BoundPort(static_cast<int>(taken.GetSocket())));
    const int fds = OpenFdCount();

    CSocketHandle h;
    SetLastError(0);
    // The port is held by a listening socket and neither side asks for address reuse, so the bind
    // fails after the socket was made. That is the path on which a descriptor could be left open.
    EXPECT_FALSE(h.CreateSocket("127.0.0.1", port.c_str(), AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(GetLastError(), EADDRINUSE);
    EXPECT_FALSE(h.IsOpen());
    EXPECT_EQ(OpenFdCount(), fds);

    // The socket itself cannot be made: nothing is recorded.
    SetLastError(SENTINEL);
    // No address family has the number -1, so this fails one step earlier than the case above, and
    // the last error must keep its old value.
    EXPECT_FALSE(h.CreateSocket("127.0.0.1", "0", -1, SOCK_STREAM, 0));
    EXPECT_EQ(GetLastError(), SENTINEL);
    EXPECT_EQ(OpenFdCount(), fds);
}

TEST(SocketHandle, ConnectToSetsAThreeSecondReceiveTimeOut)
{
    LoopbackPeer peer;
    CSocketHandle h;
    ASSERT_TRUE(h.ConnectTo("127.0.0.1", "127.0.0.1", peer.PortText().c_str(), AF_INET,
                            SOCK_STREAM));
    ASSERT_TRUE(peer.Accept(5000));
    const int fd = static_cast<int>(h.GetSocket());
    EXPECT_TRUE(IsCloseOnExec(fd));
    timeval tv{};
    socklen_t len = sizeof tv;
    // The timeout is read back from the system, so the test need not wait three seconds for a
    // receive to expire.
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 3);
    EXPECT_EQ(tv.tv_usec, 0);

    SockAddrIn remote;
    ASSERT_TRUE(h.GetPeerName(remote));
    EXPECT_EQ(ntohs(remote.sin_port), peer.Port());
    EXPECT_EQ(h.GetSocketType(), SOCK_STREAM);
}

TEST(SocketHandle, ConnectToWithTheZeroLocalAddressNeverTries)
{
    LoopbackPeer peer;
    const int fds = OpenFdCount();
    CSocketHandle h;
    EXPECT_FALSE(h.ConnectTo("0.0.0.0", "127.0.0.1", peer.PortText().c_str(), AF_INET,
                             SOCK_STREAM));
    EXPECT_FALSE(h.IsOpen());
    EXPECT_FALSE(ListenerHasPending(peer.Listener()));
    EXPECT_EQ(OpenFdCount(), fds);
}

TEST(SocketHandle, ARefusedConnectionRecordsTheReason)
{
    // Bound but not listening: connecting to it is refused.
    CSocketHandle closedPort;
    ASSERT_TRUE(closedPort.CreateSocket("127.0.0.1", "0", AF_INET, SOCK_DGRAM, 0));
    const std::string port = std::to_string(BoundPort(static_cast<int>(closedPort.GetSocket())));
    // Counted after the helper socket exists, so the later comparison covers only what the failed
    // ConnectTo left open.
    const int fds = OpenFdCount();

    CSocketHandle h;
    SetLastError(0);
    EXPECT_FALSE(h.ConnectTo("127.0.0.1", "127.0.0.1", port.c_str(), AF_INET, SOCK_STREAM));
    // The reason must survive the clean-up: the failed socket is closed by now, yet the last error
    // is still that of the connect.
    EXPECT_EQ(GetLastError(), ECONNREFUSED);
    EXPECT_FALSE(h.IsOpen());
    EXPECT_EQ(OpenFdCount(), fds);
}

TEST(SocketHandle, WaitForConnectionAndShutdownReportFailure)
{
    CSocketHandle notListening;
    ASSERT_TRUE(notListening.CreateSocket("127.0.0.1", "0", AF_INET, SOCK_DGRAM, 0));
    EXPECT_EQ(CSocketHandle::WaitForConnection(notListening.GetSocket()), -1);
    EXPECT_EQ(CSocketHandle::WaitForConnection(-1), -1);

    const int fd = BoundUdp();
    EXPECT_TRUE(CSocketHandle::ShutdownConnection(fd));
    EXPECT_FALSE(IsOpenFd(fd));
    // The first call has closed the descriptor, so the same number must now fail. Opening anything
    // in between could reuse the number, and this call would then close a stranger's descriptor.
    EXPECT_FALSE(CSocketHandle::ShutdownConnection(fd));
    EXPECT_FALSE(CSocketHandle::ShutdownConnection(-1));
}

}  // namespace
