// Descriptors: every device kind and the socket handle work on descriptor
// numbers above 1024, where a select set would overflow; and thousands of
// open and close cycles leave no descriptor behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "FakeDio.h"
#include "Stopwatch.h"
#include "Fds.h"
#include "PtyLine.h"
#include "LoopbackPeer.h"
#include "NetDevice.h"
#include "SerCom.h"
#include "SerDio.h"
#include "SocketHandle.h"

namespace {

// Above 1024, the usual FD_SETSIZE, with some room: a select set has no bit for such a descriptor,
// so code that still used one would write past its end.
const int kHigh = 1100;

// Large enough that losing even one descriptor per cycle cannot hide in the final count.
const int kCycles = 10000;

// Collects up to `count` bytes across as many reads as they arrive in. It gives up after 2 s of
// silence, at end of file or on an error and returns what it has, so the caller's comparison fails
// with the partial text instead of hanging.
std::string ReadAll(int fd, std::size_t count)
{
    std::string out;
    char buf[256];
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            break;
        // Capped at what is still missing, so bytes beyond `count` stay in the descriptor for a
        // later read.
        const ssize_t n = read(fd, buf, std::min(sizeof buf, count - out.size()));
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

class HighFds : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakedio::Reset();
        if (!m_high.Ok())
            GTEST_SKIP() << "cannot raise the descriptor limit above " << kHigh;
    }
    // A fixture member, so it is in place before SetUp and outlives the devices local to each
    // test. The tests check for descriptors of at least kHigh, and without a raised limit they are
    // skipped, not failed.
    fdtest::LowFdFiller m_high{kHigh};
};

TEST_F(HighFds, SerialDevice)
{
    PtyLine pty;
    ASSERT_TRUE(pty.Ok());
    CSerCom dev(1);
    ASSERT_EQ(dev.Open(pty.Def("9600,N,8,1").c_str()), 1);
    EXPECT_GE(dev.GetHandle(), kHigh);
    ASSERT_EQ(write(pty.Master(), "ping", 4), 4);
    unsigned char buf[16] = {};
    EXPECT_EQ(dev.Read(buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "ping");
    EXPECT_EQ(dev.Read(buf, sizeof buf, 0), 0) << "nothing waiting: the 100 ms wait ends in 0";
    EXPECT_EQ(dev.Write(reinterpret_cast<const unsigned char*>("pong"), 4), 4);
    EXPECT_EQ(ReadAll(pty.Master(), 4), "pong");
    EXPECT_EQ(dev.Purge(), 1);
    EXPECT_EQ(dev.Close(), 1);
}

TEST_F(HighFds, NetworkDeviceInEveryMode)
{
    LoopbackPeer peer;
    NetDevice tcp(peer.Def());
    // Open comes before Accept on one thread: the kernel completes a loopback handshake from the
    // listen queue, so the connect does not need the peer to be accepting yet.
    ASSERT_EQ(tcp.Open(nullptr), 1);
    EXPECT_GE(tcp.m_sock, kHigh);
    ASSERT_TRUE(peer.Accept());
    EXPECT_EQ(tcp.Write("abc"), 3);
    EXPECT_TRUE(peer.Echo(3));
    int rc = 0;
    EXPECT_EQ(tcp.Read(16, 2000, &rc), "abc");
    // An empty string alone does not tell a time-out from an error, so rc is checked too. The
    // modes differ: -1 here and 0 for broadcast below, and the TCP socket must stay open after it.
    EXPECT_EQ(tcp.Read(16, 50, &rc), "");
    EXPECT_EQ(rc, -1) << "TCP time-out";
    EXPECT_EQ(tcp.m_sock >= 0, true);
    EXPECT_EQ(tcp.Purge(), 1);

    LoopbackUdp udpPeer;
    NetDevice udp("u127.0.0.1:" + std::to_string(udpPeer.Port()));
    ASSERT_EQ(udp.Open(nullptr), 1);
    EXPECT_GE(udp.m_sock, kHigh);
    EXPECT_EQ(udp.Write("datagram"), 8);
    std::string got;
    EXPECT_TRUE(udpPeer.Receive(&got));
    EXPECT_EQ(got, "datagram");
    // The reply is aimed at the address of the device's own socket, so this covers receiving on a
    // high descriptor as well as sending.
    ASSERT_TRUE(udpPeer.SendToSocketOf(udp.m_sock, "back"));
    EXPECT_EQ(udp.Read(16, 2000, &rc), "back");

    // Broadcast: opened and waited on, but nothing is sent off this machine.
    NetDevice bcast("b:7000");
    ASSERT_EQ(bcast.Open(nullptr), 1);
    EXPECT_GE(bcast.m_sock, kHigh);
    EXPECT_EQ(bcast.Read(16, 30, &rc), "");
    EXPECT_EQ(rc, 0) << "broadcast time-out";
    EXPECT_EQ(bcast.Purge(), 1);
}

TEST_F(HighFds, DigitalIoDevice)
{
    fakedio::SetInput("\x01\x02", 6);
    CSerDio dev(nullptr);
    ASSERT_EQ(dev.Open(nullptr), 1);
    EXPECT_GE(dev.GetHandle(), kHigh);
    unsigned char buf[4] = {};
    EXPECT_EQ(dev.Read(buf, sizeof buf, 0), 1);
    const unsigned char req[2] = {3, 1};
    // Success is 0 for this device, not the byte count that the serial and network writes return.
    EXPECT_EQ(dev.Write(req, 2), 0);
    EXPECT_EQ(dev.Close(), 1);
}

TEST_F(HighFds, SocketHandle)
{
    CSocketHandle listener, client;
    // Port 0 lets the system choose a free one. GetSockName then tells which, in network byte
    // order, hence the ntohs before it is turned into text for ConnectTo.
    ASSERT_TRUE(listener.CreateSocket("127.0.0.1", "0", AF_INET, SOCK_STREAM, 0));
    EXPECT_GE(listener.GetSocket(), kHigh);
    SockAddrIn local;
    ASSERT_TRUE(listener.GetSockName(local));
    const std::string port = std::to_string(ntohs(local.sin_port));
    ASSERT_TRUE(client.ConnectTo("127.0.0.1", "127.0.0.1", port.c_str(), AF_INET, SOCK_STREAM));
    EXPECT_GE(client.GetSocket(), kHigh);
    CSocketHandle server;
    ASSERT_TRUE(server.Attach(CSocketHandle::WaitForConnection(listener.GetSocket())));
    EXPECT_GE(server.GetSocket(), kHigh);

    unsigned char out[] = "hello";
    EXPECT_EQ(client.Write(out, 5, nullptr, 1000), 5);
    unsigned char in[16] = {};
    EXPECT_EQ(server.Read(in, sizeof in, nullptr, 2000), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 5), "hello");
    // A stream time-out is 0 here, where the network device in TCP mode gives -1.
    EXPECT_EQ(server.Read(in, sizeof in, nullptr, 30), 0) << "time-out";

    CSocketHandle dgram;
    ASSERT_TRUE(dgram.CreateSocket("127.0.0.1", "0", AF_INET, SOCK_DGRAM, 0));
    EXPECT_GE(dgram.GetSocket(), kHigh);
    SockAddrIn to;
    ASSERT_TRUE(dgram.GetSockName(to));
    EXPECT_EQ(client.Write(out, 5, nullptr, 0), 5) << "a time-out of 0 checks without waiting";
    // The datagram socket sends to its own address, so one socket covers both directions and the
    // sender reported by Read must equal the destination.
    EXPECT_EQ(dgram.Write(out, 5, to, 1000), 5);
    SockAddrIn from;
    EXPECT_EQ(dgram.Read(in, sizeof in, from, 2000), 5);
    EXPECT_TRUE(from.IsEqual(to));
}

// ---- open and close cycles ----

class Cycles : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakedio::Reset();
        // Taken before the test body creates anything. TearDown runs once the body's locals are
        // destroyed, so the two counts must match exactly.
        m_before = fdtest::OpenFdCount();
        ASSERT_GT(m_before, 0);
    }
    // Checked after each test's own fixtures are gone.
    void TearDown() override { EXPECT_EQ(fdtest::OpenFdCount(), m_before) << "descriptors left behind"; }

    int m_before = 0;
};

// A device of each kind, over what it opens against: a pseudo-terminal, a
// loopback listener, the simulated driver.
struct CycleCase {
    // Becomes the test's name suffix, so it must be unique and made of letters, digits or
    // underscores.
    const char* kind;
    // The device; the far end it needs is kept in `*far`.
    std::function<std::unique_ptr<CSerBase>(std::shared_ptr<void>* far)> make;
    // Descriptors a simulated driver still holds; a real one holds none.
    std::function<int()> driverHeld;
};

// WithParamInterface rather than TestWithParam, since Cycles already derives from Test and a
// second Test base would be ambiguous.
class CyclesOf : public Cycles, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(CyclesOf, EveryOpenIsClosedAgain)
{
    // Declared before the device so that it is destroyed after it: the far end outlives the
    // device's last Close. A shared_ptr<void> still runs the destructor of the real type it was
    // made from.
    std::shared_ptr<void> far;
    std::unique_ptr<CSerBase> dev = GetParam().make(&far);
    ASSERT_TRUE(dev);
    // The baseline includes the far end's descriptors but none of the device's, which has not been
    // opened yet.
    const int withFar = fdtest::OpenFdCount();
    int opened = 0;
    for (int i = 0; i < kCycles; ++i) {
        // Open returns 1 on success, so the sum equals kCycles only if not a single open failed;
        // otherwise failed opens could pass as leak-free cycles.
        opened += dev->Open(nullptr);
        dev->Close();
    }
    EXPECT_EQ(opened, kCycles);
    EXPECT_EQ(GetParam().driverHeld(), 0) << "the driver still holds descriptors";
    // Reopening an open device must not leak the earlier descriptor either.
    for (int i = 0; i < 100; ++i)
        dev->Open(nullptr);
    // One Close for a hundred opens: a descriptor that a reopen had dropped would still be counted
    // below.
    dev->Close();
    // A loopback listener's thread closes its side of the last connection
    // in its own time: on a slow board, after the device has.
    const Stopwatch settle;
    // Waits at most about 2 s in 10 ms steps and ends as soon as the count is right. A real leak
    // never settles and is reported by the check after the loop.
    while (fdtest::OpenFdCount() != withFar && settle.Ms() < 2000)
        usleep(10000);
    EXPECT_EQ(fdtest::OpenFdCount(), withFar);
    EXPECT_EQ(GetParam().driverHeld(), 0);
}

const auto kNoDriver = [] { return 0; };

INSTANTIATE_TEST_SUITE_P(
    Kinds, CyclesOf,
    ::testing::Values(CycleCase{"SerialDeviceOnPseudoTerminal",
                                [](std::shared_ptr<void>* far) -> std::unique_ptr<CSerBase> {
                                    // Shared with `*far`, because the line must live on after this
                                    // function returns. A null device on failure stops the test at
                                    // its ASSERT_TRUE.
                                    auto pty = std::make_shared<PtyLine>();
                                    *far = pty;
                                    if (!pty->Ok())
                                        return nullptr;
                                    return std::make_unique<CSerCom>(pty->Def("9600,N,8,1").c_str());
                                },
                                kNoDriver},
                      CycleCase{"NetworkDeviceOnLoopback",
                                [](std::shared_ptr<void>* far) -> std::unique_ptr<CSerBase> {
                                    auto acceptor = std::make_shared<LoopbackAcceptor>();
                                    *far = acceptor;
                                    if (acceptor->Port() <= 0)
                                        return nullptr;
                                    return std::make_unique<NetDevice>(acceptor->Def());
                                },
                                kNoDriver},
                      CycleCase{"DigitalIoDeviceOnSimulatedDriver",
                                [](std::shared_ptr<void>*) -> std::unique_ptr<CSerBase> {
                                    return std::make_unique<CSerDio>(nullptr);
                                },
                                [] { return fakedio::OpenCount(); }}),
    [](const ::testing::TestParamInfo<CycleCase>& info) { return std::string(info.param.kind); });

// Failed opens close their socket too.
TEST_F(Cycles, RefusedNetworkOpensLeaveNoSocket)
{
    LoopbackRefusingPort refusing;
    // Counted after the refusing port is set up, so what that port holds is not mistaken for a
    // leak.
    const int withPort = fdtest::OpenFdCount();
    NetDevice refused("127.0.0.1:" + std::to_string(refusing.Port()));
    // There is no Close in between or afterwards: each failed Open has to give its socket back by
    // itself.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(refused.Open(nullptr), 0);
    EXPECT_EQ(fdtest::OpenFdCount(), withPort);
}

}  // namespace
