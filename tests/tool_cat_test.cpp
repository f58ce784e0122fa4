// tqser cat against far ends the test owns: a pseudo-terminal, a TCP
// listener and a UDP socket on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "LoopbackPeer.h"
#include "PtyPair.h"
#include "tool_run.h"

namespace {

// Peer objects stand in for the far end: a constructor opens a descriptor and starts a PeerThread
// on it, and the thread's step function answers what it reads through Upper. A test checks
// Ready(), gives the peer's definition or port to RunTool, then compares exit status, output and
// error text. The change of case shows that output came back from the peer and is not the input
// copied straight across. The owner stops its thread before the descriptor goes away, and the
// lifetime below ends the polling even if nobody does.
const auto PEER_LIFETIME = std::chrono::seconds(60);

// Works byte by byte on ASCII letters alone, so the length stays the same and NUL, control bytes
// and 0xff pass unchanged: "pty\r\n" gives "PTY\r\n". Tests use it for the expected output too.
std::string Upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Calls `step` whenever `fd` is readable, until `step` returns false, the
// peer is destroyed or its lifetime ends.
class PeerThread {
public:
    void Start(int fd, std::function<bool()> step)
    {
        m_thread = std::thread([this, fd, step] {
            const auto end = std::chrono::steady_clock::now() + PEER_LIFETIME;
            // Both conditions are looked at between steps only, so a step that is running finishes
            // first.
            while (!m_stop && std::chrono::steady_clock::now() < end) {
                pollfd pfd = {fd, POLLIN, 0};
                // The 50 ms limit bounds how long a stop goes unnoticed while the descriptor is
                // quiet. poll ignores a negative descriptor, so a peer whose socket failed just
                // idles here and its step never runs.
                if (poll(&pfd, 1, 50) > 0 && !step())
                    return;
            }
        });
    }
    // Owners stop the thread before they close what it reads.
    void Stop()
    {
        m_stop = true;
        // An owner's destructor calls Stop and then ~PeerThread calls it again; after the first
        // join, or if Start never ran, there is nothing to join.
        if (m_thread.joinable())
            m_thread.join();
    }
    ~PeerThread() { Stop(); }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The far end of a serial line: answers what it reads in upper case, after
// an optional delay, and keeps what it read.
class PtyPeer {
public:
    // The pair's own slave stays open, so the master never sees a hang-up
    // between opens.
    explicit PtyPeer(int delayMs = 0)
    {
        if (!m_pty.Ok())
            return;
        const int master = m_pty.Master();
        // Each chunk read is stored, delayed and answered in turn on the peer's thread. A failed
        // read or a short write returns false and ends the answering for good.
        m_thread.Start(master, [this, master, delayMs] {
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                return false;
            const std::string in(buf, static_cast<std::size_t>(n));
            {
                // Stored before the reply is written, so a test that has seen the reply also finds
                // its bytes in Received(). The lock is released before the delay, which would
                // otherwise hold up Received().
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received += in;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            const std::string reply = Upper(in);
            return write(master, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
        });
    }
    // The step uses the pair, the mutex and the received text, so the thread must end while they
    // still exist.
    ~PtyPeer() { m_thread.Stop(); }

    bool Ready() const { return m_pty.Ok() && !Definition("").empty(); }
    std::string Definition(const std::string& settings) const { return m_pty.Def(settings); }
    std::string Received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

private:
    PtyPair m_pty;
    std::mutex m_mutex;
    std::string m_received;
    PeerThread m_thread;
};

int LoopbackSocket(int type, bool listening, int* port)
{
    const int fd = BindLoopback(type);
    // The order matters: a stream socket has to listen before its port is handed out, and port 0
    // counts as failure. On failure the descriptor is closed here, so the caller owns one only
    // when the result is not -1.
    if (fd < 0 || (listening && listen(fd, 4) != 0) || (*port = BoundPort(fd)) == 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// A TCP server on 127.0.0.1 that answers in upper case; with `closeAfter`
// it closes the connection once it has answered that many bytes.
class TcpPeer {
public:
    explicit TcpPeer(std::size_t closeAfter = 0) : m_closeAfter(closeAfter)
    {
        // Set before the thread starts, so Serve reads the descriptor without a lock.
        m_listen = LoopbackSocket(SOCK_STREAM, true, &m_port);
        m_thread.Start(m_listen, [this] { return Serve(); });
    }
    ~TcpPeer()
    {
        m_thread.Stop();
        close(m_listen);
    }
    int Port() const { return m_port; }
    bool Ready() const { return m_listen >= 0; }

private:
    // Handles one connection from accept to close on the peer's thread; a second client waits in
    // the listen queue meanwhile. Returning true keeps the server accepting, even after a failed
    // accept. Stop waits for this to return, which happens once the client closes, the byte limit
    // is reached or the polls run out.
    bool Serve()
    {
        const int conn = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0)
            return true;
        std::size_t answered = 0;
        char buf[4096];
        for (int polls = 0; polls < 400; ++polls) {  // 20 s at most
            pollfd pfd = {conn, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            const ssize_t n = recv(conn, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            const std::string reply = Upper(std::string(buf, static_cast<std::size_t>(n)));
            // Without MSG_NOSIGNAL, a client that has already closed could raise SIGPIPE and kill
            // the test process.
            send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
            answered += reply.size();
            // Checked after a whole chunk is answered, so the total may pass the limit. With a
            // limit of 5, "close" brings the count to 5 and the connection ends; 0 means no limit.
            if (m_closeAfter != 0 && answered >= m_closeAfter)
                break;
        }
        close(conn);
        return true;
    }

    std::size_t m_closeAfter;
    int m_listen = -1;
    int m_port = 0;
    PeerThread m_thread;
};

// Keeps no connection: each datagram is answered to the address it came from. The buffer is larger
// than any IPv4 UDP payload, so none is cut short, and an empty datagram gets an empty answer.
class UdpPeer {
public:
    UdpPeer()
    {
        m_fd = LoopbackSocket(SOCK_DGRAM, false, &m_port);
        m_thread.Start(m_fd, [this] {
            char buf[65536];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0) {
                const std::string reply = Upper(std::string(buf, static_cast<std::size_t>(n)));
                sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
            return true;
        });
    }
    ~UdpPeer()
    {
        m_thread.Stop();
        close(m_fd);
    }
    int Port() const { return m_port; }
    bool Ready() const { return m_fd >= 0; }

private:
    int m_fd = -1;
    int m_port = 0;
    PeerThread m_thread;
};

// The control bytes are built with an explicit length of 6 because the first is NUL, which would
// otherwise end the string. Received() checks the way to the line and r.out the way back.
TEST(ToolCatSerial, CopiesEveryByteBothWays)
{
    PtyPeer peer;
    ASSERT_TRUE(peer.Ready());
    // Bytes a cooked line would change or act on: CR, LF, ^C, XON, XOFF, DEL.
    const std::string input = std::string("hello pty\r\n") + std::string("\x00\x03\x11\x13\x7f\xff", 6) + "end";
    const ToolResult r = RunTool({"cat", peer.Definition("115200,N,8,1"), "--timeout", "2000"}, input);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(peer.Received(), input);
    EXPECT_EQ(r.out, Upper(input));
    EXPECT_EQ(r.err, "");
}

TEST(ToolCatSerial, HexDumpOfTheReply)
{
    PtyPeer peer;
    ASSERT_TRUE(peer.Ready());
    const ToolResult r = RunTool({"cat", peer.Definition("9600,N,8,1"), "--hex", "--timeout=2000"}, "abcdefghijklmnopqr");
    EXPECT_EQ(r.status, 0) << r.err;
    // 18 bytes fill one row of 16 and leave two at offset 0x10. The padding stands for six missing
    // bytes in the first group, the gap between groups and eight missing bytes in the second, 43
    // spaces in all, so the text column lines up.
    const std::string want = "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
                             "00000010  51 52" + std::string(3 * 6 + 1 + 3 * 8, ' ') + "  |QR|\n";
    EXPECT_EQ(r.out, want);
}

TEST(ToolCatSerial, LateReplyWithinTheIdleTimeIsKept)
{
    // The answer comes 700 ms after the read, well inside the 3000 ms idle time.
    PtyPeer peer(700);
    ASSERT_TRUE(peer.Ready());
    const ToolResult r = RunTool({"cat", peer.Definition("9600,N,8,1"), "--timeout", "3000"}, "slow");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "SLOW");
}

TEST(ToolCatSerial, NodeThatDoesNotOpenIsNamed)
{
    const ToolResult r = RunTool({"cat", "ttyNOPE7:9600,N,8,1", "--timeout", "100"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("serial device /dev/ttyNOPE7"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'ttyNOPE7:9600,N,8,1'"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// The network device prints diagnostic lines on the process's standard
// output; the tool's output must carry the data alone.
TEST(ToolCatNet, TcpDataOnStdoutDiagnosticsOnStderrOrDropped)
{
    for (const bool quiet : {false, true}) {
        TcpPeer peer;
        ASSERT_TRUE(peer.Ready());
        std::vector<std::string> args = {"cat", "127.0.0.1:" + std::to_string(peer.Port()), "--timeout", "1500"};
        if (quiet)
            args.push_back("--quiet");
        const ToolResult r = RunTool(args, "hello tcp\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "HELLO TCP\n");
        // The diagnostic must be present without --quiet and absent with it; one comparison covers
        // both passes.
        EXPECT_EQ(r.err.find("CSerNet::Read recv start:") != std::string::npos, !quiet) << r.err;
    }
}

TEST(ToolCatNet, UdpUnicastReply)
{
    UdpPeer peer;
    ASSERT_TRUE(peer.Ready());
    const ToolResult r = RunTool({"cat", "u127.0.0.1:" + std::to_string(peer.Port()), "--timeout", "1500"}, "datagram");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "DATAGRAM");
}

TEST(ToolCatNet, PeerThatClosesEndsTheCopyBeforeTheIdleTime)
{
    // The limit equals the length of "close", so the peer hangs up right after its full reply. The
    // idle time of 120 s is twice the 60 s allowed for the run, so a run that ends in time was not
    // ended by it.
    TcpPeer peer(5);
    ASSERT_TRUE(peer.Ready());
    const auto start = std::chrono::steady_clock::now();
    const ToolResult r = RunTool({"cat", "127.0.0.1:" + std::to_string(peer.Port()), "--timeout", "120000"}, "close",
                                 60000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "CLOSE");
    EXPECT_NE(r.err.find("closed"), std::string::npos) << r.err;
}

TEST(ToolCatNet, RefusedConnectionNamesHostAndPort)
{
    int port = 0;
    const int bound = LoopbackSocket(SOCK_STREAM, false, &port);  // bound, never listening: refused
    ASSERT_GE(bound, 0);
    const ToolResult r = RunTool({"cat", "127.0.0.1:" + std::to_string(port), "--timeout", "100"});
    // Kept bound until the tool has finished, so that no other process can take the port and
    // accept the connection.
    close(bound);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open TCP 127.0.0.1 port " + std::to_string(port)), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
