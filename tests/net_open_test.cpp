// Opening and closing the network device in TCP client and UDP unicast mode.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "Fds.h"
#include "LoopbackPeer.h"
#include "NetDevice.h"
#include "Stopwatch.h"

namespace {

using namespace fdtest;

// Drives a network device against loopback peers and checks both sides of each step: the return
// value of Open and the state of the socket it leaves, and what the peer accepts, receives or sees
// end. A definition string picks the mode, with a bare host:port for TCP and a leading u for
// unicast. Failure cases compare the lowest free descriptor before and after Open, so peers must
// be built before the first sample.
std::string Port(int port)
{
    return std::to_string(port);
}

// Gives the port the socket is connected to in host byte order, or -1 when getpeername fails, as
// it does on an unconnected socket. The address is read as IPv4.
int PeerPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

TEST(NetOpen, TcpConnectsWithLowLatencyOptionsInBlockingMode)
{
    LoopbackPeer peer;
    NetDevice dev(peer.Def());
    ASSERT_EQ(dev.Open(nullptr), 1);
    ASSERT_GE(dev.m_sock, 0);
    EXPECT_TRUE(peer.Accept());
    EXPECT_EQ(PeerPort(dev.m_sock), peer.Port());
    EXPECT_NE(IntOpt(dev.m_sock, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(IntOpt(dev.m_sock, IPPROTO_IP, IP_TOS), 0x10);
    EXPECT_TRUE(IsBlocking(dev.m_sock));
    EXPECT_TRUE(IsCloseOnExec(dev.m_sock));
    // GetHandle stays -1 even while m_sock is valid, so an open network device can't be recognised
    // by its handle.
    EXPECT_EQ(dev.GetHandle(), -1);
    EXPECT_EQ(dev.IsOpened(), 1);
}

TEST(NetOpen, UnicastConnectsAtOnceWithSendTimeout)
{
    LoopbackUdp receiver;
    NetDevice dev("u127.0.0.1:" + Port(receiver.Port()));
    ASSERT_EQ(dev.Open(nullptr), 1);
    // A datagram socket has a peer address only after connect, so a matching port proves that Open
    // connected it before any Write.
    EXPECT_EQ(PeerPort(dev.m_sock), receiver.Port());
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(dev.m_sock, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 0);
    EXPECT_EQ(IntOpt(dev.m_sock, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
    EXPECT_TRUE(IsBlocking(dev.m_sock));
    EXPECT_TRUE(IsCloseOnExec(dev.m_sock));
    EXPECT_EQ(dev.GetHandle(), -1);
}

TEST(NetOpen, NeverOpenedDeviceRefusesIoAndIsOpenedConnects)
{
    LoopbackPeer peer;
    NetDevice dev(peer.Def());
    unsigned char buf[4] = {1, 2, 3, 4};
    // The refused calls must come before IsOpened below, which would connect the device and change
    // what they meet.
    EXPECT_EQ(dev.CSerNet::Read(buf, 4, 10), -1);
    EXPECT_EQ(dev.CSerNet::Write(buf, 4), -1);
    EXPECT_EQ(dev.Purge(), 0);
    EXPECT_EQ(dev.Close(), 1);
    EXPECT_EQ(dev.GetHandle(), -1);

    EXPECT_EQ(dev.IsOpened(), 1);
    EXPECT_GE(dev.m_sock, 0);
    EXPECT_TRUE(peer.Accept());
}

TEST(NetOpen, RefusedConnectFailsWithinTheWaitsAndLeavesNothingOpen)
{
    LoopbackRefusingPort refusing;
    NetDevice dev("127.0.0.1:" + Port(refusing.Port()));
    // Sampled after the refusing port exists; the same number after Open means that no descriptor
    // leaked.
    const int freeFd = LowestFreeFd();
    Stopwatch clock;
    EXPECT_EQ(dev.Open(nullptr), 0);
    EXPECT_LT(clock.Ms(), 5000);
    EXPECT_EQ(dev.m_sock, -1);
    EXPECT_EQ(LowestFreeFd(), freeFd);
    // Every IsOpened on a closed device is another attempt.
    EXPECT_EQ(dev.IsOpened(), 0);
    EXPECT_EQ(dev.IsOpened(), 0);
    EXPECT_EQ(dev.m_nTryCount, 0u);
}

TEST(NetOpen, FailedOpenClosesTheOldSocketAndKeepsItsParameters)
{
    LoopbackPeer peer;
    LoopbackRefusingPort refusing;
    NetDevice dev(peer.Def());
    ASSERT_EQ(dev.Open(nullptr), 1);
    ASSERT_TRUE(peer.Accept());

    const std::string def = "127.0.0.1:" + Port(refusing.Port());
    EXPECT_EQ(dev.Open(def.c_str()), 0);
    EXPECT_EQ(dev.m_sock, -1);
    // The first peer sees the end although the new connection failed, so a failed Open does not
    // fall back to the old one.
    EXPECT_TRUE(peer.SeesEnd());
    EXPECT_EQ(dev.m_nNetPort, refusing.Port());
    EXPECT_EQ(std::string(dev.GetNote()), "NET " + Port(refusing.Port()) + " " + def);
}

TEST(NetOpen, OpenOnAnOpenDeviceReplacesTheConnection)
{
    LoopbackPeer first;
    LoopbackPeer second;
    NetDevice dev(first.Def());
    ASSERT_EQ(dev.Open(nullptr), 1);
    ASSERT_TRUE(first.Accept());
    ASSERT_EQ(dev.Open(second.Def().c_str()), 1);
    EXPECT_TRUE(first.SeesEnd());
    EXPECT_TRUE(second.Accept());
    EXPECT_EQ(PeerPort(dev.m_sock), second.Port());
}

TEST(NetOpen, DestroyingTheDeviceLeavesItsSocketOpen)
{
    LoopbackPeer peer;
    int fd = -1;
    {
        CSerNet dev(peer.Def().c_str());
        ASSERT_EQ(dev.Open(nullptr), 1);
        // Copied out because dev is gone after the brace; the test then owns the descriptor and
        // closes it itself.
        fd = dev.m_sock;
    }
    EXPECT_TRUE(IsOpenFd(fd));
    ASSERT_TRUE(peer.Accept());
    EXPECT_FALSE(peer.SeesEnd(100));
    close(fd);
}

// Host texts that name no dotted-quad address, or that did not fit the host
// buffer: Open must refuse them rather than reach some other host. The
// port is a live listener's, so a device that used a default or cut address
// (0.0.0.0 reaches local listeners) would connect.
struct BadHost {
    const char* host;
    bool udp;
};

class NetOpenBadHost : public ::testing::TestWithParam<BadHost> {};

TEST_P(NetOpenBadHost, RefusedWithNoSocketLeft)
{
    LoopbackPeer peer;
    LoopbackUdp receiver(inet_addr("127.100.100.100"));
    const int port = GetParam().udp ? receiver.Port() : peer.Port();
    NetDevice dev(std::string(GetParam().host) + ":" + Port(port));
    const int freeFd = LowestFreeFd();
    // Cleared so that EINVAL below can only come from this Open.
    errno = 0;
    EXPECT_EQ(dev.Open(nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dev.m_sock, -1);
    EXPECT_EQ(LowestFreeFd(), freeFd);
    EXPECT_FALSE(peer.Accept(50));
}

INSTANTIATE_TEST_SUITE_P(Hosts, NetOpenBadHost,
                         ::testing::Values(BadHost{"localhost", false}, BadHost{"", false},
                                           BadHost{"127.0.0", false}, BadHost{"127.0.0.1.1", false},
                                           BadHost{"127.0.0.256", false}, BadHost{" 127.0.0.1", false},
                                           BadHost{"127.100.100.10000", false},  // cut to 16 characters
                                           BadHost{"u", true}, BadHost{"ulocalhost", true},
                                           BadHost{"u0x7f.0.0.1", true},
                                           BadHost{"u127.100.100.1001", true},  // cut to a valid address
                                           BadHost{"b.........................", true}));

// A port outside 0..65535 names no port: Open opens no socket at all,
// rather than one to the port's low 16 bits.
class NetOpenBadPort : public ::testing::TestWithParam<const char*> {};

TEST_P(NetOpenBadPort, RefusedWithNoSocket)
{
    NetDevice dev(GetParam());
    const int freeFd = LowestFreeFd();
    errno = 0;
    EXPECT_EQ(dev.Open(nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dev.m_sock, -1);
    EXPECT_EQ(LowestFreeFd(), freeFd);
}

// Cut to 16 bits, -1 becomes 65535, -80 becomes 65456, and 65536 and 1048576 become 0; 4294967297
// is 2^32 + 1, which a 32-bit conversion would turn into port 1.
INSTANTIATE_TEST_SUITE_P(Ports, NetOpenBadPort,
                         ::testing::Values("127.0.0.1:-1", "127.0.0.1:65536", "127.0.0.1:1048576",
                                           "u127.0.0.1:-80", "b:-1", "b:4294967297"));

TEST(NetOpen, DatagramToAPortOutOfRangeIsNotSent)
{
    LoopbackUdp receiver;
    NetDevice dev("u127.0.0.1:" + Port(receiver.Port()));
    ASSERT_EQ(dev.Open(nullptr), 1);
    // With a receiver on 40000 this gives -25536, whose low 16 bits are 40000 again, so a
    // truncated port would reach the receiver. SetDef accepts the text; the refusal comes from
    // Write, which also leaves the socket closed.
    ASSERT_EQ(dev.SetDef(("u127.0.0.1:" + Port(receiver.Port() - 65536)).c_str()), 1);
    EXPECT_EQ(dev.Write("abc"), -1);
    std::string got;
    EXPECT_FALSE(receiver.Receive(&got, 200)) << got;
    EXPECT_EQ(dev.m_sock, -1);
}

}  // namespace
