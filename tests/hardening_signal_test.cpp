// Signals arriving, every 2 ms and without SA_RESTART, during the blocking
// calls of the serial device, the network device and the socket handle:
// nothing fails that should not, and every byte arrives once, in order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "BytePattern.h"
#include "PtyLine.h"
#include "HardSignals.h"
#include "LoopbackPeer.h"
#include "NetDevice.h"
#include "SerCom.h"
#include "SocketHandle.h"

namespace {

using Clock = std::chrono::steady_clock;
// Bounds the transfer loops, which look at it only between calls. A loop that runs out of time
// ends quietly, and the comparison of received and sent bytes after it then reports the loss.
const auto kDeadline = std::chrono::seconds(30);

// Writes `data` to fd in small pieces with pauses, from a thread of its own.
std::thread FeedSlowly(int fd, const std::string& data, std::size_t piece = 200)
{
    // Everything is captured by value, so the thread works on its own copy of the data and only fd
    // has to stay open until the join.
    return std::thread([fd, data, piece] {
        for (std::size_t off = 0; off < data.size();) {
            const std::size_t n = std::min(piece, data.size() - off);
            // A socket takes the bytes here, and MSG_NOSIGNAL turns a closed peer into an error
            // instead of a SIGPIPE. A pseudo-terminal master is no socket: send fails with
            // ENOTSOCK and the same piece goes out through write.
            const ssize_t w = send(fd, data.data() + off, n, MSG_NOSIGNAL);
            if (w < 0 && errno == ENOTSOCK) {
                const ssize_t v = write(fd, data.data() + off, n);
                if (v <= 0)
                    return;
                // Advances by what was accepted, not by n, so the rest of a short write is offered
                // again in the next round.
                off += static_cast<std::size_t>(v);
            } else if (w <= 0) {
                return;
            } else {
                off += static_cast<std::size_t>(w);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(700));
        }
    });
}

// Reads `count` bytes from fd slowly, so that the writer keeps blocking.
std::thread DrainSlowly(int fd, std::size_t count, std::string* out)
{
    // `out` is captured as a pointer: the caller's string must outlive the thread and may be read
    // only after the join. With at most 2048 bytes per 300 microseconds, the buffers in between
    // stay full and the writer has to wait.
    return std::thread([fd, count, out] {
        const auto end = Clock::now() + kDeadline;
        char buf[2048];
        while (out->size() < count && Clock::now() < end) {
            // The 100 ms limit brings the loop back to its deadline check when nothing arrives. An
            // interrupted poll returns -1 and takes the same way round.
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return;
            out->append(buf, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
}

// ---- serial device on a pseudo-terminal ----

class SerialSignals : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs and closes
    // the device.
    void SetUp() override
    {
        ASSERT_TRUE(m_pty.Ok());
        ASSERT_EQ(m_dev.Open(m_pty.Def("9600,N,8,1").c_str()), 1) << m_pty.Def("9600,N,8,1");
    }
    void TearDown() override { m_dev.Close(); }

    // Declared before the device, so it is destroyed after it.
    PtyLine m_pty;
    CSerCom m_dev{1};
};

// At 200 bytes a piece the 20000 bytes take at least 100 writes, each followed by a pause of 700
// microseconds. The transfer thus lasts 70 ms or more, long enough for many signals to fall into
// it.
TEST_F(SerialSignals, ReadLosesNothing)
{
    const std::string sent = BytePattern(20000, 3);
    std::string got;
    {
        HardSignalStorm storm;
        ASSERT_TRUE(storm.Ok());
        std::thread feeder = FeedSlowly(m_pty.Master(), sent);
        const auto end = Clock::now() + kDeadline;
        unsigned char buf[300];
        while (got.size() < sent.size() && Clock::now() < end) {
            // An interrupted wait is a time-out: 0, and the bytes stay queued.
            const int n = m_dev.Read(buf, sizeof buf, 0);
            ASSERT_GE(n, 0);
            got.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
        }
        feeder.join();
        // Without at least one counted signal the test would pass without having tested an
        // interruption.
        EXPECT_GT(HardSignalStorm::Count(), 0);
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

// Each round offers all that is left and moves on by the returned count. If 4096 of 200000 bytes
// are reported, the next call starts at offset 4096 with 195904 left. A count too high would leave
// a gap in the received text, one too low would repeat bytes, and the final comparison catches
// both.
TEST_F(SerialSignals, WriteReportsWhatWentOut)
{
    const std::string sent = BytePattern(200000, 4);
    std::string got;
    std::thread drain = DrainSlowly(m_pty.Master(), sent.size(), &got);
    long partial = 0;
    {
        HardSignalStorm storm;
        ASSERT_TRUE(storm.Ok());
        const auto end = Clock::now() + kDeadline;
        std::size_t off = 0;
        while (off < sent.size() && Clock::now() < end) {
            const int left = static_cast<int>(sent.size() - off);
            const int n = m_dev.Write(reinterpret_cast<const unsigned char*>(sent.data() + off), left);
            // A signal is no failure of the line: never -1.
            ASSERT_GE(n, 0) << "errno " << errno << " after " << off << " bytes";
            // Short writes are allowed; their number only serves the failure message.
            if (n < left)
                ++partial;
            off += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(off, sent.size());
    }
    // The drain thread appends to `got` until it ends, so the comparison has to wait for the join.
    drain.join();
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes, " << partial << " short writes";
}

// ---- network device over loopback ----

TEST(NetSignals, OpenWaitsOutSignals)
{
    // A listener with a full accept queue drops the device's SYN, so the
    // connect stays pending until the queue drains and the SYN is resent.
    const int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lst, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in `a` is still 0, so the kernel picks a free one. getsockname then stores it in
    // `a`, where the filler and the device find it.
    ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Linux still queues one completed connection with a backlog of 0. The filler takes that
    // place, which leaves none for the device.
    ASSERT_EQ(listen(lst, 0), 0);
    ASSERT_EQ(getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    // Keeps the queue full for 300 ms, then accepts twice: first the filler, then the device once
    // its SYN has been resent. The 10 s limit on each wait lets the join return even if the device
    // never connects.
    std::thread drain([lst] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 0; i < 2; ++i) {
            pollfd p{lst, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                return;
            const int fd = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                close(fd);
        }
    });
    NetDevice dev("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    int rc = 0;
    {
        HardSignalStorm storm;
        ASSERT_TRUE(storm.Ok());
        rc = dev.Open(nullptr);
    }
    drain.join();
    close(filler);
    close(lst);
    EXPECT_EQ(rc, 1);
    EXPECT_GE(dev.m_sock, 0);
}

// `name` becomes the last part of the test name, as in ReadLosesNothing/own_wait; `timeout` goes
// unchanged to the device's Read.
struct ReadCase {
    const char* name;
    int timeout;
};

class NetReadSignals : public ::testing::TestWithParam<ReadCase> {};

TEST_P(NetReadSignals, ReadLosesNothing)
{
    LoopbackPeer peer;
    NetDevice dev(peer.Def());
    ASSERT_EQ(dev.Open(nullptr), 1);
    ASSERT_TRUE(peer.Accept());
    const std::string sent = BytePattern(30000, 5);
    std::string got;
    {
        HardSignalStorm storm;
        ASSERT_TRUE(storm.Ok());
        std::thread feeder([&peer, &sent] {
            for (std::size_t off = 0; off < sent.size(); off += 300) {
                if (!peer.Send(sent.substr(off, 300)))
                    return;
                std::this_thread::sleep_for(std::chrono::microseconds(700));
            }
        });
        const auto end = Clock::now() + kDeadline;
        while (got.size() < sent.size() && Clock::now() < end) {
            int rc = 0;
            // A read may take up to 512 bytes while the feeder sends 300 at a time, so pieces can
            // arrive joined or split. Only the order of the whole stream counts, and an rc of 0
            // just leads to another round.
            const std::string part = dev.Read(512, GetParam().timeout, &rc);
            // -1 would have closed the device and lost the stream.
            ASSERT_GE(rc, 0);
            got += part;
        }
        feeder.join();
        EXPECT_GT(HardSignalStorm::Count(), 0);
    }
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
    EXPECT_GE(dev.m_sock, 0);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, NetReadSignals,
                         ::testing::Values(ReadCase{"own_wait", 5000}, ReadCase{"computed_wait", 0},
                                           ReadCase{"no_limit", -1}),
                         [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

TEST(NetSignals, WriteLosesNothing)
{
    LoopbackPeer peer;
    NetDevice dev(peer.Def());
    ASSERT_EQ(dev.Open(nullptr), 1);
    ASSERT_TRUE(peer.Accept());
    const std::string sent = BytePattern(8 << 20, 6);
    std::string got;
    // Taking 8 MiB in parts of at most 64 KiB needs 128 or more receives with 500 microseconds
    // between them, so the writer outruns the reader and blocks in Write.
    std::thread drain([&] {
        const auto end = Clock::now() + kDeadline;
        while (got.size() < sent.size() && Clock::now() < end) {
            const std::string part = peer.Receive(64 << 10, 200);
            got += part;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    {
        HardSignalStorm storm;
        ASSERT_TRUE(storm.Ok());
        std::size_t off = 0;
        const auto end = Clock::now() + kDeadline;
        while (off < sent.size() && Clock::now() < end) {
            const int n = dev.Write(sent.substr(off, 1 << 20));
            ASSERT_GE(n, 0) << "a failed Write closes the device";
            off += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(off, sent.size());
    }
    drain.join();
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
}

// ---- socket handle ----

// A connected pair: `client` through ConnectTo, the accepted end in *server.
bool HandlePair(CSocketHandle* listener, CSocketHandle* client, int* server)
{
    // Port "0" lets the kernel choose, and GetSockName tells the client where to connect. One
    // thread can do both ends, because a connect completes as soon as the kernel has queued it,
    // before the accept. On success the caller owns *server and has to close it.
    if (!listener->CreateSocket("127.0.0.1", "0", AF_INET, SOCK_STREAM, 0))
        return false;
    SockAddrIn local;
    if (!listener->GetSockName(local))
        return false;
    const std::string port = std::to_string(ntohs(local.sin_port));
    if (!client->ConnectTo("127.0.0.1", "127.0.0.1", port.c_str(), AF_INET, SOCK_STREAM))
        return false;
    *server = static_cast<int>(CSocketHandle::WaitForConnection(listener->GetSocket()));
    return *server >= 0;
}

// The parameter is the time-out in milliseconds handed to Read and Write.
class HandleSignals : public ::testing::TestWithParam<unsigned long> {};

TEST_P(HandleSignals, ReadLosesNothing)
{
    CSocketHandle listener, client;
    int server = -1;
    ASSERT_TRUE(HandlePair(&listener, &client, &server));
    const std::string sent = BytePattern(30000, 7);
    std::string got;
    {
        HardSignalStorm storm;
        ASSERT_TRUE(storm.Ok());
        std::thread feeder = FeedSlowly(server, sent, 300);
        const auto end = Clock::now() + kDeadline;
        unsigned char buf[512];
        while (got.size() < sent.size() && Clock::now() < end) {
            const int n = client.Read(buf, sizeof buf, nullptr, GetParam());
            // A signal neither fails the wait nor the receive.
            ASSERT_GE(n, 0) << "last error " << GetLastError();
            got.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
        }
        feeder.join();
        EXPECT_GT(HardSignalStorm::Count(), 0);
    }
    // Clears the stored error, so that nothing left by the reads carries over into a later test.
    WSASetLastError(0);
    close(server);
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
}

TEST_P(HandleSignals, WriteLosesNothing)
{
    CSocketHandle listener, client;
    int server = -1;
    ASSERT_TRUE(HandlePair(&listener, &client, &server));
    const std::string sent = BytePattern(8 << 20, 8);
    std::string got;
    // At least 4096 reads of 2048 bytes, each followed by 300 microseconds of sleep, stretch the 8
    // MiB over more than 1.2 s.
    std::thread drain = DrainSlowly(server, sent.size(), &got);
    {
        HardSignalStorm storm;
        ASSERT_TRUE(storm.Ok());
        std::size_t off = 0;
        const auto end = Clock::now() + kDeadline;
        std::string chunk;
        while (off < sent.size() && Clock::now() < end) {
            // Copies at most 1 MiB, less at the end of the data, into a buffer that can be passed
            // as non-const.
            chunk.assign(sent, off, 1 << 20);
            // Taken right before the call to judge a short count: with a time-out of 2000 it is
            // accepted only after 1990 ms or more. With INFINITE this check is skipped.
            const auto begun = Clock::now();
            const int n = client.Write(reinterpret_cast<unsigned char*>(&chunk[0]), chunk.size(), nullptr, GetParam());
            ASSERT_GE(n, 0) << "errno " << errno;
            // A short count only once the time-out has passed.
            if (GetParam() != INFINITE && static_cast<std::size_t>(n) < chunk.size())
                ASSERT_GE(Clock::now() - begun, std::chrono::milliseconds(GetParam() - 10));
            off += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(off, sent.size());
    }
    // The join comes before the close because the drain thread still reads from `server`.
    drain.join();
    close(server);
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
}

INSTANTIATE_TEST_SUITE_P(Timeouts, HandleSignals, ::testing::Values(2000UL, INFINITE));

}  // namespace
