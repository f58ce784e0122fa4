// A TCP peer that resets the connection in the middle of a stream, while the
// host reads and while it writes: the host is not killed by a broken pipe,
// gets every byte sent before the reset, sees the failure once, and can
// reconnect.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "BytePattern.h"
#include "LoopbackPeer.h"
#include "NetDevice.h"
#include "SocketHandle.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes of a connection not yet acknowledged by its peer.
int UnsentBytes(int fd)
{
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

// A broken pipe must come back as a failed call, so the default action
// (end the process) stays in place for these tests.
class Reset : public ::testing::Test {
protected:
    void SetUp() override { m_oldPipe = signal(SIGPIPE, SIG_DFL); }
    void TearDown() override { signal(SIGPIPE, m_oldPipe); }

private:
    sighandler_t m_oldPipe = SIG_DFL;
};

TEST_F(Reset, DeviceReadGetsEverythingThenFailsAndReconnects)
{
    LoopbackPeer peer;
    NetDevice dev(peer.Def());
    ASSERT_EQ(dev.Open(nullptr), 1);
    ASSERT_TRUE(peer.Accept());
    const std::string sent = BytePattern(50000, 11);
    std::thread feeder([&] {
        for (std::size_t off = 0; off < sent.size(); off += 5000) {
            peer.Send(sent.substr(off, 5000));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // A reset discards what the peer has not sent yet: on a slow
        // machine that would be bytes the device never had the chance to
        // read. Reset once all of it has been taken.
        for (int i = 0; i < 5000 && UnsentBytes(peer.Conn()) > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        peer.Reset();
    });
    std::string got;
    int rc = 0;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
        const std::string part = dev.Read(4096, 5000, &rc);
        if (rc <= 0)
            break;
        got += part;
    }
    feeder.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(dev.m_sock, -1) << "a failed receive closes the device";
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();

    // The next IsOpened reconnects with the same parameters.
    EXPECT_EQ(dev.IsOpened(), 1);
    ASSERT_TRUE(peer.Accept());
    EXPECT_EQ(dev.Write("again"), 5);
    EXPECT_EQ(peer.Receive(5), "again");
}

TEST_F(Reset, DeviceWriteFailsWithoutBrokenPipe)
{
    LoopbackPeer peer;
    NetDevice dev(peer.Def());
    ASSERT_EQ(dev.Open(nullptr), 1);
    ASSERT_TRUE(peer.Accept());
    const std::string sent = BytePattern(64 << 20, 12);
    std::string got;
    std::thread reader([&] {
        while (got.size() < (1u << 20)) {
            const std::string part = peer.Receive(64 << 10, 2000);
            if (part.empty())
                break;
            got += part;
        }
        peer.Reset();
    });
    std::size_t off = 0;
    int n = 0;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (off < sent.size() && Clock::now() < end) {
        n = dev.Write(sent.substr(off, 256 << 10));
        if (n < 0)
            break;
        off += static_cast<std::size_t>(n);
    }
    reader.join();
    ASSERT_EQ(n, -1) << "the reset must reach the writer";
    EXPECT_EQ(dev.m_sock, -1);
    EXPECT_GE(off, got.size());
    EXPECT_TRUE(sent.compare(0, got.size(), got) == 0) << "the peer got a prefix of the stream";
}

TEST_F(Reset, HandleReadAndWriteReportTheReset)
{
    CSocketHandle listener, client;
    ASSERT_TRUE(listener.CreateSocket("127.0.0.1", "0", AF_INET, SOCK_STREAM, 0));
    SockAddrIn local;
    ASSERT_TRUE(listener.GetSockName(local));
    const std::string port = std::to_string(ntohs(local.sin_port));
    ASSERT_TRUE(client.ConnectTo("127.0.0.1", "127.0.0.1", port.c_str(), AF_INET, SOCK_STREAM));
    const int server = static_cast<int>(CSocketHandle::WaitForConnection(listener.GetSocket()));
    ASSERT_GE(server, 0);

    const std::string sent = BytePattern(20000, 13);
    ASSERT_EQ(send(server, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    linger lg{1, 0};
    setsockopt(server, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(server);

    std::string got;
    unsigned char buf[3000];
    int n = 0;
    for (int i = 0; i < 100; ++i) {
        n = client.Read(buf, sizeof buf, nullptr, 2000);
        if (n <= 0)
            break;
        got.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(GetLastError(), ECONNRESET);
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();

    // Writing into the dead connection fails; the process survives.
    unsigned char data[4096] = {};
    int w = 0;
    for (int i = 0; i < 10 && w >= 0; ++i)
        w = client.Write(data, sizeof data, nullptr, 1000);
    EXPECT_EQ(w, -1);
    WSASetLastError(0);
}

}  // namespace
