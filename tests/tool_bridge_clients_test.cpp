// tqser bridge's TCP clients through --listen, to a serial line the test
// owns: one or several at a time, the line's pace set by them, those that
// lag, go quiet or half-close, RFC 2217 requests and what they leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BytePattern.h"
#include "ChunkFeeder.h"
#include "PtyLine.h"
#include "Stopwatch.h"
#include "tool_bridge.h"
#include "tool_run.h"

namespace {

TEST(ToolBridge, ListenServesOneClientAtATimeAndSurvivesItsGoing)
{
    auto peer = UpperLine();
    ASSERT_TRUE(peer);
    const int port = FreePort();
    ToolProcess bridge;
    ASSERT_TRUE(bridge.Start({"bridge", peer->Def("115200,N,8,1"), "--listen", std::to_string(port), "--quiet"}));
    ASSERT_TRUE(bridge.WaitErr("one client at a time", 10000)) << bridge.Err();

    const int first = Connect(port);
    ASSERT_GE(first, 0);
    EXPECT_TRUE(Exchange(first, "read holding registers"));
    EXPECT_TRUE(bridge.WaitErr("connected", 5000)) << bridge.Err();

    const int second = Connect(port);
    ASSERT_GE(second, 0);
    EXPECT_NE(ReadSome(second, 200, 5000).find("in use by another client"), std::string::npos);
    EXPECT_TRUE(bridge.WaitErr("refused client 127.0.0.1:", 5000)) << bridge.Err();
    close(second);

    // A closed client reads as one that shut its sending side: the next
    // one takes its place.
    close(first);
    const int third = Connect(port);
    ASSERT_GE(third, 0);
    EXPECT_TRUE(Exchange(third, "again"));
    EXPECT_TRUE(bridge.WaitErr("disconnected", 5000)) << bridge.Err();
    close(third);

    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(10000), 0) << bridge.Err();
    // The bytes went to the client only; without --hex nothing is shown.
    EXPECT_EQ(bridge.Out(), "");
}

// Writes `data` to the far end of the line while `reader` is read into
// `*got`, both without blocking, until all came or the time is up.
void Flood(const PtyLine& line, const std::string& data, int reader, std::string* got, int timeoutMs)
{
    std::size_t sent = 0;
    char buf[65536];
    for (int waited = 0; got->size() < data.size() && waited < timeoutMs; waited += 5) {
        pollfd pfd[2] = {{line.Master(), static_cast<short>(sent < data.size() ? POLLOUT : 0), 0}, {reader, POLLIN, 0}};
        poll(pfd, 2, 5);
        if ((pfd[0].revents & POLLOUT) != 0) {
            const ssize_t n = write(line.Master(), data.data() + sent, std::min<std::size_t>(4096, data.size() - sent));
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        const ssize_t n = (pfd[1].revents & POLLIN) != 0 ? read(reader, buf, sizeof buf) : 0;
        if (n > 0)
            got->append(buf, static_cast<std::size_t>(n));
    }
}

// Clients that read get all the line sends; one that stops reading is
// disconnected, and never stops the others or the refusal of one too many.
TEST_F(ToolBridgeListen, ClientThatStopsReadingIsDroppedOthersGoOn)
{
    ASSERT_NO_FATAL_FAILURE(StartBridge({"--clients", "2"}));
    const int stalled = Client(true);
    ASSERT_GE(stalled, 0) << m_bridge.Err();
    const int reader = Connect(m_port);
    ASSERT_GE(reader, 0);
    for (int i = 0; i < 500 && LinesWith(m_bridge.Err(), " connected").size() < 2; ++i)
        m_bridge.WaitErr("\n\n", 10);
    ASSERT_EQ(write(stalled, "a", 1), 1);
    ASSERT_EQ(write(reader, "b", 1), 1);
    const std::string both = m_line.ReadMaster(2, 5000);
    EXPECT_TRUE(both == "ab" || both == "ba") << both;

    const int third = Connect(m_port);
    ASSERT_GE(third, 0);
    EXPECT_NE(ReadSome(third, 200, 5000).find("in use by another client"), std::string::npos);
    close(third);

    const std::string data = BytePattern(8 << 20);
    std::string got;
    Flood(m_line, data, reader, &got, 60000);
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
    EXPECT_TRUE(m_bridge.WaitErr("bytes behind the line", 5000)) << m_bridge.Err();
    close(stalled);
    close(reader);
}

// A client that only reads is not idle while the line sends to it: bytes
// that reach it count as much as bytes from it.
TEST_F(ToolBridgeListen, IdleTimeoutSparesAClientThatOnlyReads)
{
    ASSERT_NO_FATAL_FAILURE(StartBridge({"--idle-timeout", "1"}));
    const int reader = Client();
    ASSERT_GE(reader, 0) << m_bridge.Err();
    for (int i = 0; i < 10; ++i) {
        const std::string tick = "tick " + std::to_string(i) + "\n";
        ASSERT_TRUE(m_line.WriteMaster(tick));
        EXPECT_EQ(ReadSome(reader, tick.size(), 2000), tick);
        usleep(300000);
    }
    EXPECT_EQ(LinesWith(m_bridge.Err(), "(--idle-timeout)").size(), 0u) << m_bridge.Err();
    close(reader);
}

// A lone client that reads slowly but steadily sets the line's pace: it
// gets every byte and is never dropped.
TEST_F(ToolBridgeListen, LoneSlowReaderHoldsTheLineBack)
{
    ASSERT_NO_FATAL_FAILURE(StartBridge({"--clients", "2"}));
    const int reader = Client(true);
    ASSERT_GE(reader, 0) << m_bridge.Err();
    // More than the kernel's socket buffers hold, read at about 2 MiB/s
    // while the line is written as fast as it takes.
    const std::string data = BytePattern(8 << 20);
    std::thread writer([&] { m_line.WriteMaster(data); });
    std::string got;
    for (int turn = 0; turn < 15000 && got.size() < data.size(); ++turn, usleep(8000)) {
        const std::string more = ReadSome(reader, 16384, 1000);
        if (more.empty())
            break;
        got += more;
    }
    writer.join();
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
    EXPECT_EQ(m_bridge.Err().find("disconnected"), std::string::npos) << m_bridge.Err();
    close(reader);
}

// SIGTERM behind a lone slow client: the line is no longer read, and what
// was taken from it (the log holds all of it) still reaches the client
// before the bridge ends, with status 0.
TEST_F(ToolBridgeListen, SigtermDeliversWhatWasTakenFromTheLine)
{
    const std::string dir = MakeTempDir("sigterm-drain");
    const std::string log = dir + "/line.log";
    ASSERT_NO_FATAL_FAILURE(StartBridge({"--log", log}));
    const int reader = Client(true);
    ASSERT_GE(reader, 0) << m_bridge.Err();
    // More than the kernel's socket buffers hold.
    const std::string data = BytePattern(32 << 20);
    std::atomic<bool> stop{false};
    // Never blocked in a write, so that the writer sees `stop`.
    ASSERT_EQ(fcntl(m_line.Master(), F_SETFL, fcntl(m_line.Master(), F_GETFL) | O_NONBLOCK), 0);
    std::thread writer([&] {
        for (std::size_t sent = 0; sent < data.size() && !stop;) {
            pollfd p{m_line.Master(), POLLOUT, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = write(m_line.Master(), data.data() + sent, std::min<std::size_t>(4096, data.size() - sent));
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    });
    std::string got;
    // About 400 KiB/s, slower than the line: the bridge holds bytes for it.
    const Stopwatch clock;
    while (got.size() < (256u << 10) && clock.Ms() < 20000) {
        got += ReadSome(reader, 4096, 100);
        usleep(10000);
    }
    // A pause: the kernel's buffers fill, then the bridge's queue for it.
    usleep(1000000);
    stop = true;
    writer.join();
    m_bridge.Signal(SIGTERM);
    // To the end of the connection, now at once.
    for (const Stopwatch drain; drain.Ms() < 20000;) {
        pollfd p{reader, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[65536];
        const ssize_t n = read(reader, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(m_bridge.Wait(10000), 0) << m_bridge.Err();
    std::ifstream in(log, std::ios::binary);
    const std::string taken((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == taken) << got.size() << " of the " << taken.size() << " bytes taken from the line";
    EXPECT_TRUE(data.compare(0, got.size(), got) == 0) << "not the line's bytes in order";
    close(reader);
}

// A client that shuts its sending side after its request (socat -t,
// nc -N) still gets the answer; once gone, the write that fails frees its
// place, and one that took all gives its place to the next.
TEST_F(ToolBridgeListen, HalfClosedClientStaysAReader)
{
    ASSERT_NO_FATAL_FAILURE(StartBridge());

    const int first = Connect(m_port);
    ASSERT_GE(first, 0);
    ASSERT_EQ(write(first, "req1", 4), 4);
    ASSERT_EQ(shutdown(first, SHUT_WR), 0);
    EXPECT_EQ(m_line.ReadMaster(4, 5000), "req1");
    ASSERT_TRUE(m_line.WriteMaster("ANS1"));
    EXPECT_EQ(ReadSome(first, 4, 5000), "ANS1");
    close(first);
    // Sends to the closed peer fail: the bridge notices and frees the place.
    for (int i = 0; i < 50 && !m_bridge.WaitErr(" disconnected\n", 100); ++i)
        ASSERT_TRUE(m_line.WriteMaster("more"));
    EXPECT_NE(m_bridge.Err().find(" disconnected\n"), std::string::npos) << m_bridge.Err();

    const int second = Connect(m_port);
    ASSERT_GE(second, 0);
    ASSERT_EQ(write(second, "req2", 4), 4);
    ASSERT_EQ(shutdown(second, SHUT_WR), 0);
    EXPECT_EQ(m_line.ReadMaster(4, 5000), "req2");
    ASSERT_TRUE(m_line.WriteMaster("ANS2"));
    EXPECT_EQ(ReadSome(second, 4, 5000), "ANS2");
    const int third = Connect(m_port);
    ASSERT_GE(third, 0);
    ASSERT_EQ(write(third, "req3", 4), 4);
    EXPECT_EQ(m_line.ReadMaster(4, 5000), "req3");
    EXPECT_TRUE(m_bridge.WaitErr("takes its place", 5000)) << m_bridge.Err();
    EXPECT_EQ(m_bridge.Err().find("refused"), std::string::npos) << m_bridge.Err();
    close(second);
    close(third);
}

// A client that closed altogether reads as one that shut its sending side;
// once nothing has come for it for a while it is closed, and said so once.
TEST_F(ToolBridgeListen, ClosedClientIsLetGoOnceTheLineIsQuiet)
{
    ASSERT_NO_FATAL_FAILURE(StartBridge());
    const int client = Client();
    ASSERT_GE(client, 0);
    ASSERT_EQ(write(client, "req", 3), 3);
    EXPECT_EQ(m_line.ReadMaster(3, 5000), "req");
    close(client);
    EXPECT_TRUE(m_bridge.WaitErr("closed: it had shut its sending side, and nothing came for it for 2 s", 8000))
        << m_bridge.Err();
    EXPECT_EQ(m_bridge.Err().find(" disconnected"), std::string::npos) << m_bridge.Err();
}

// A client that shut its sending side stays while the line sends to it:
// each send renews its time, and it is closed once the line is quiet.
TEST_F(ToolBridgeListen, ReaderStaysWhileTheLineSends)
{
    ASSERT_NO_FATAL_FAILURE(StartBridge());
    const int reader = Client();
    ASSERT_GE(reader, 0) << m_bridge.Err();
    ASSERT_EQ(shutdown(reader, SHUT_WR), 0);
    ASSERT_TRUE(m_bridge.WaitErr("shut its sending side", 5000)) << m_bridge.Err();
    // Past its linger of 2 s, each tick within it.
    for (int i = 0; i < 6; ++i) {
        const std::string tick = "tick " + std::to_string(i) + "\n";
        ASSERT_TRUE(m_line.WriteMaster(tick));
        EXPECT_EQ(ReadSome(reader, tick.size(), 2000), tick);
        usleep(500000);
    }
    EXPECT_TRUE(m_bridge.WaitErr("nothing came for it for 2 s", 5000)) << m_bridge.Err();
    close(reader);
}

// The same as socat does it: request from its standard input, answer on
// its standard output.
TEST_F(ToolBridgeListen, SocatGetsItsAnswer)
{
    if (std::system("command -v socat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "socat is not installed (scripts/deps.sh test)";
    ASSERT_NO_FATAL_FAILURE(StartBridge());
    const std::string command =
        "printf request | timeout 20 socat -t 3 - TCP:127.0.0.1:" + std::to_string(m_port) + " 2>&1";
    FILE* socat = popen(command.c_str(), "r");
    ASSERT_NE(socat, nullptr);
    EXPECT_EQ(m_line.ReadMaster(7, 5000), "request");
    ASSERT_TRUE(m_line.WriteMaster("ANSWER"));
    std::string got;
    char buf[256];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, socat)) > 0;)
        got.append(buf, n);
    EXPECT_EQ(pclose(socat), 0);
    EXPECT_EQ(got, "ANSWER");
}

// 30 clients that connect while the bridge is not accepting all wait in
// the listen queue and are served at once when it goes on: one taken,
// the rest refused with the message.
TEST_F(ToolBridgeListen, BurstOfConnectsIsServedAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartBridge());
    m_bridge.Signal(SIGSTOP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(m_port));
    std::vector<int> clients;
    for (int i = 0; i < 30; ++i) {
        clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        connect(clients.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    usleep(200000);
    m_bridge.Signal(SIGCONT);
    for (int i = 0; i < 100 && LinesWith(m_bridge.Err(), "refused client").size() < 29; ++i)
        m_bridge.WaitErr("\n\n", 50);
    EXPECT_EQ(LinesWith(m_bridge.Err(), "refused client").size(), 29u) << m_bridge.Err();
    for (int fd : clients)
        close(fd);
}

// The keepalive timer of the bridge's end of an established connection on
// `port`, in seconds; -1 when it has none.
double KeepaliveTimerOf(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string row;
    std::getline(table, row);
    while (std::getline(table, row)) {
        char local[64] = {};
        char state[8] = {};
        unsigned timer = 0;
        unsigned long when = 0;
        if (std::sscanf(row.c_str(), "%*s %63s %*s %7s %*s %x:%lx", local, state, &timer, &when) != 4)
            continue;
        const char* colon = std::strchr(local, ':');
        if (colon && std::strtol(colon + 1, nullptr, 16) == port && std::string(state) == "01")
            return timer == 2 ? static_cast<double>(when) / sysconf(_SC_CLK_TCK) : -1;
    }
    return -1;
}

// A client silent both ways for --idle-timeout is let go and its place
// serves the next; one that talks stays; every client has TCP keepalive.
TEST(ToolBridge, IdleTimeoutFreesThePlaceOfASilentClient)
{
    auto peer = UpperLine();
    ASSERT_TRUE(peer);
    const int port = FreePort();
    ToolProcess bridge;
    ASSERT_TRUE(bridge.Start({"bridge", peer->Def("115200,N,8,1"), "--listen", std::to_string(port),
                              "--idle-timeout", "1"}));
    ASSERT_TRUE(bridge.WaitErr("one client at a time", 10000)) << bridge.Err();
    const int silent = Connect(port);
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(bridge.WaitErr("(--idle-timeout)", 5000)) << bridge.Err();
    close(silent);

    const int talker = Connect(port);
    ASSERT_GE(talker, 0);
    for (int i = 0; i < 8; ++i, usleep(400000))
        EXPECT_TRUE(Exchange(talker, "ping " + std::to_string(i)));
    const double keepalive = KeepaliveTimerOf(port);
    EXPECT_GT(keepalive, 0) << "no keepalive on the client's connection";
    EXPECT_LE(keepalive, 60);
    EXPECT_EQ(LinesWith(bridge.Err(), "(--idle-timeout)").size(), 1u) << bridge.Err();
    close(talker);
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(10000), 0) << bridge.Err();
}

// The RFC 2217 answer to SET-BAUDRATE sent by a raw Telnet client; 0 when
// none came.
unsigned SetBaudrate(int client, unsigned speed)
{
    const unsigned char request[] = {255, 250, 44, 1, static_cast<unsigned char>(speed >> 24),
                                     static_cast<unsigned char>(speed >> 16), static_cast<unsigned char>(speed >> 8),
                                     static_cast<unsigned char>(speed), 255, 240};
    if (write(client, request, sizeof request) != static_cast<ssize_t>(sizeof request))
        return 0;
    const std::string want = {'\xff', '\xfa', 44, 101};
    std::string got;
    for (int i = 0; i < 50; ++i) {
        const std::size_t at = got.find(want);
        if (at != std::string::npos && got.size() >= at + 8) {
            const auto* v = reinterpret_cast<const unsigned char*>(got.data() + at + 4);
            return unsigned(v[0]) << 24 | unsigned(v[1]) << 16 | unsigned(v[2]) << 8 | v[3];
        }
        got += ReadSome(client, 1, 100);
    }
    return 0;
}

speed_t LineSpeed(const PtyLine& line)
{
    const termios tio = line.Attrs();
    return cfgetospeed(&tio);
}

// A line that runs another rate than the one asked (a UART rounds it): the
// client is answered with the rate the line runs, and the line keeps the
// rate it had.
TEST(ToolBridgeRfc2217, RateTheLineRoundsIsAnsweredWithTheRateKept)
{
#ifndef TQSER_ROUNDING_LINE
    GTEST_SKIP() << "the rounding line is preloaded in host builds only";
#else
    PtyLine line;
    ASSERT_TRUE(line.Ok()) << line.Error();
    const int port = FreePort();
    setenv("LD_PRELOAD", TQSER_ROUNDING_LINE, 1);
    ToolProcess bridge;
    const bool started =
        bridge.Start({"bridge", line.Def("115200,N,8,1"), "--listen", std::to_string(port), "--rfc2217"});
    unsetenv("LD_PRELOAD");
    ASSERT_TRUE(started);
    ASSERT_TRUE(bridge.WaitErr(" at a time", 10000)) << bridge.Err();
    const int client = Connect(port);
    ASSERT_GE(client, 0);
    EXPECT_EQ(SetBaudrate(client, 57600), 57600u);
    EXPECT_EQ(LineSpeed(line), speed_t(B57600));
    EXPECT_EQ(SetBaudrate(client, 1234567), 57600u);
    EXPECT_EQ(LineSpeed(line), speed_t(B57600));
    close(client);
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(10000), 0) << bridge.Err();
#endif
}


// The answer byte to a one-byte COM-PORT request from a raw Telnet client;
// -1 when none came.
int ComPortRequest(int client, unsigned char cmd, unsigned char value)
{
    const unsigned char request[] = {255, 250, 44, cmd, value, 255, 240};
    if (write(client, request, sizeof request) != static_cast<ssize_t>(sizeof request))
        return -1;
    const std::string want = {'\xff', '\xfa', 44, static_cast<char>(cmd + 100)};
    std::string got;
    for (int i = 0; i < 50; ++i) {
        const std::size_t at = got.find(want);
        if (at != std::string::npos && got.size() > at + 4)
            return static_cast<unsigned char>(got[at + 4]);
        got += ReadSome(client, 1, 100);
    }
    return -1;
}

// What a client changed lasts while it is connected: once it leaves, the
// line runs DEF's settings again and break is off; --keep-settings keeps
// what it set. Each change is logged with the client.
class ToolBridgeResting : public ToolBridgeListen, public ::testing::WithParamInterface<bool> {};

TEST_P(ToolBridgeResting, LastClientLeavesTheLineAsTheBridgeSetIt)
{
    const bool keep = GetParam();
    std::vector<std::string> more{"--rfc2217"};
    if (keep)
        more.push_back("--keep-settings");
    ASSERT_NO_FATAL_FAILURE(StartBridge(more));
    const int client = Client();
    ASSERT_GE(client, 0);
    EXPECT_EQ(SetBaudrate(client, 300), 300u);
    EXPECT_EQ(ComPortRequest(client, 4, 2), 2);   // two stop bits
    EXPECT_EQ(ComPortRequest(client, 5, 3), 3);   // RTS/CTS
    EXPECT_EQ(ComPortRequest(client, 5, 5), 5);   // break on
    termios tio = m_line.Attrs();
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B300));
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
    EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_TRUE(m_bridge.WaitErr("set break on; the line runs 300,N,8,2, RTS/CTS flow control", 5000))
        << m_bridge.Err();
    close(client);
    if (!keep)
        EXPECT_TRUE(m_bridge.WaitErr("the line runs its own settings again, 230400,N,8,1, no flow control", 5000))
            << m_bridge.Err();
    // The next client finds the line at rest, or as the last one left it.
    const int next = Client();
    ASSERT_GE(next, 0);
    EXPECT_EQ(ComPortRequest(next, 5, 4), keep ? 5 : 6);  // is break on?
    tio = m_line.Attrs();
    EXPECT_EQ(cfgetospeed(&tio), keep ? speed_t(B300) : speed_t(B230400));
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, keep);
    EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, keep);
    close(next);
}

INSTANTIATE_TEST_SUITE_P(KeepSettings, ToolBridgeResting, ::testing::Bool());

// Each parity a client sets is logged by its name.
TEST_F(ToolBridgeListen, ParityIsLoggedByName)
{
    ASSERT_NO_FATAL_FAILURE(StartBridge({"--rfc2217"}));
    const int client = Client();
    ASSERT_GE(client, 0);
    struct Case {
        int code;
        const char* name;
        char letter;
    };
    for (const Case& c : {Case{2, "odd", 'O'}, Case{3, "even", 'E'}, Case{4, "mark", 'M'}, Case{5, "space", 'S'},
                          Case{1, "none", 'N'}}) {
        EXPECT_EQ(ComPortRequest(client, 3, static_cast<unsigned char>(c.code)), c.code);
        EXPECT_TRUE(m_bridge.WaitErr(std::string("set the parity to ") + c.name + "; the line runs 230400," +
                                         c.letter + ",8,1",
                                     5000))
            << m_bridge.Err();
    }
    close(client);
}

// Sends all of `data` within `timeoutMs`, as the socket takes it; the count
// sent.
std::size_t SendWithin(int fd, const std::string& data, int timeoutMs)
{
    std::size_t sent = 0;
    const Stopwatch clock;
    while (sent < data.size() && clock.Ms() < timeoutMs) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN)
            break;
    }
    return sent;
}

// PURGE-DATA 2 drops what waits for the line in the bridge as well as in
// the kernel: with the line held by XOFF, bytes sent before the purge never
// reach the device; those after it do.
TEST_F(ToolBridgeListen, PurgeOfTheLineDropsWhatTheBridgeHolds)
{
    ASSERT_NO_FATAL_FAILURE(StartBridge({"--rfc2217", "--flow", "xonxoff"}));
    const int client = Client();
    ASSERT_GE(client, 0);
    ReadSome(client, 9, 500);  // the offer
    ASSERT_TRUE(m_line.WriteMaster("\x13"));  // XOFF: the line holds its output
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string held(40000, 'h');
    ASSERT_EQ(SendWithin(client, held, 5000), held.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ComPortRequest(client, 12, 2), 2);
    ASSERT_EQ(SendWithin(client, "END!", 2000), 4u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(m_line.WriteMaster("\x11"));  // XON
    std::string got;
    for (int i = 0; i < 50 && got.find("END!") == std::string::npos; ++i)
        got += ReadSome(m_line.Master(), held.size() + 4, 100);
    const std::size_t end = got.find("END!");
    ASSERT_NE(end, std::string::npos) << got.size() << " bytes, no end mark";
    EXPECT_EQ(end, 0u) << end << " of the " << held.size() << " purged bytes reached the line";
    close(client);
}

// A client that floods a line whose far end has stopped reading is held
// back: the bridge stops reading it once the line's queue is full, so what
// it holds stays bounded (at most what it took), and once the far end
// reads again every byte reaches the line in order.
TEST_F(ToolBridgeListen, FloodingClientIsHeldBackWhileTheLineIsFull)
{
    ASSERT_NO_FATAL_FAILURE(StartBridge());
    const int client = Client();
    ASSERT_GE(client, 0) << m_bridge.Err();
    // The client's own buffer fixed and small, so that what the feed got
    // rid of is in the bridge or its socket, not piled up on this side.
    const int sendBuffer = 64 << 10;
    ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    // Each chunk goes as the socket takes it, never in a blocking send.
    const auto toBridge = [client](const std::string& chunk) { return SendWithin(client, chunk, 30000) == chunk.size(); };
    ChunkFeeder input(toBridge, 64 << 10, 256);
    EXPECT_LT(input.BytesOnceStalled(), 4u << 20) << "the bridge took from its client what the line does not take";
    const std::string got = m_line.ReadMaster(input.Total(), 60000);
    input.Join();
    EXPECT_TRUE(input.Whole(got)) << got.size() << " of " << input.Total() << " bytes";
    EXPECT_EQ(m_bridge.Err().find("disconnected"), std::string::npos) << m_bridge.Err();
    close(client);
}

// A client whose small window and segments leave what waits for it in the
// bridge rather than in the kernel's buffers.
int ConnectTight(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int window = 4096;
    const int segment = 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int LocalPort(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? ntohs(addr.sin_port) : -1;
}

// What the kernel holds of the bridge's bytes for the client on
// `clientPort`: its socket's send queue and the client's receive queue.
long KernelHolds(int port, int client)
{
    int received = 0;
    ioctl(client, FIONREAD, &received);
    std::ifstream table("/proc/net/tcp");
    std::string row;
    std::getline(table, row);
    while (std::getline(table, row)) {
        char local[64] = {};
        char remote[64] = {};
        unsigned long sendQueue = 0;
        if (std::sscanf(row.c_str(), "%*s %63s %63s %*s %lx", local, remote, &sendQueue) != 3)
            continue;
        const char* ours = std::strchr(local, ':');
        const char* theirs = std::strchr(remote, ':');
        if (ours && theirs && std::strtol(ours + 1, nullptr, 16) == port &&
            std::strtol(theirs + 1, nullptr, 16) == LocalPort(client))
            return static_cast<long>(sendQueue) + received;
    }
    return -1;
}

// Reads from `fd` until `count` bytes came, it ended or the time is up.
std::string ReadFor(int fd, std::size_t count, int timeoutMs)
{
    std::string got;
    char buf[65536];
    for (const Stopwatch clock; got.size() < count && clock.Ms() < timeoutMs;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = read(fd, buf, std::min(sizeof buf, count - got.size()));
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Two half-closed readers, one that took all and one with bytes still
// waiting for it: a newcomer takes the place of the one that took all,
// and the other keeps its place and gets every byte.
TEST_F(ToolBridgeListen, NewcomerTakesThePlaceOfAReaderThatTookAll)
{
    // A long linger: neither reader is let go for quiet meanwhile.
    ASSERT_NO_FATAL_FAILURE(StartBridge({"--clients", "2", "--idle-timeout", "60"}));
    const int behind = ConnectTight(m_port);
    ASSERT_GE(behind, 0);
    ASSERT_EQ(write(behind, "a", 1), 1);
    ASSERT_EQ(shutdown(behind, SHUT_WR), 0);
    ASSERT_EQ(m_line.ReadMaster(1, 5000), "a");
    const int drained = Connect(m_port);
    ASSERT_GE(drained, 0);
    ASSERT_EQ(write(drained, "b", 1), 1);
    ASSERT_EQ(shutdown(drained, SHUT_WR), 0);
    ASSERT_EQ(m_line.ReadMaster(1, 5000), "b");
    for (const Stopwatch clock; LinesWith(m_bridge.Err(), "shut its sending side").size() < 2 && clock.Ms() < 5000;)
        m_bridge.WaitErr("\n\n", 50);
    ASSERT_EQ(LinesWith(m_bridge.Err(), "shut its sending side").size(), 2u) << m_bridge.Err();

    const std::string data = BytePattern(512 << 10, 5);
    std::string got;
    Flood(m_line, data, drained, &got, 30000);
    ASSERT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
    const long kernel = KernelHolds(m_port, behind);
    ASSERT_GE(kernel, 0);
    ASSERT_LT(kernel, static_cast<long>(data.size())) << "the bridge holds nothing for the reader behind";

    const int newcomer = Connect(m_port);
    ASSERT_GE(newcomer, 0);
    const std::string drainedName = "client 127.0.0.1:" + std::to_string(LocalPort(drained)) + " disconnected";
    EXPECT_TRUE(m_bridge.WaitErr("takes its place", 5000)) << m_bridge.Err();
    EXPECT_EQ(LinesWith(m_bridge.Err(), "takes its place").size(), 1u) << m_bridge.Err();
    EXPECT_EQ(LinesWith(m_bridge.Err(), drainedName).size(), 1u) << m_bridge.Err();
    ASSERT_EQ(write(newcomer, "c", 1), 1);
    EXPECT_EQ(m_line.ReadMaster(1, 5000), "c");
    const std::string behindGot = ReadFor(behind, data.size(), 20000);
    EXPECT_TRUE(behindGot == data) << behindGot.size() << " of " << data.size() << " bytes";
    EXPECT_EQ(m_bridge.Err().find("refused"), std::string::npos) << m_bridge.Err();
    close(behind);
    close(drained);
    close(newcomer);
}

// With several clients each quiet one is let go about --idle-timeout after
// it last moved a byte, by a timer of its own: neither the first to expire
// takes the others along, nor does one that talks keep them. The one that
// talks stays.
TEST_F(ToolBridgeListen, IdleTimeoutIsOnTimeForEachOfSeveralClients)
{
    const long long idleMs = 3000;
    ASSERT_NO_FATAL_FAILURE(StartBridge({"--clients", "3", "--idle-timeout", std::to_string(idleMs / 1000)}));
    struct Quiet {
        int fd;
        long long connectedMs;
        long long goneMs;
    };
    const Stopwatch clock;
    std::vector<Quiet> quiet;
    const int talker = Connect(m_port);
    ASSERT_GE(talker, 0);
    long long spokeMs = clock.Ms();
    std::string spoken;
    quiet.push_back({Connect(m_port), clock.Ms(), -1});
    // Talking every 2 s: its bytes are not the wake-ups that let the quiet
    // ones go, which are due between them.
    while (clock.Ms() < 7000) {
        if (quiet.size() < 2 && clock.Ms() >= 1500)
            quiet.push_back({Connect(m_port), clock.Ms(), -1});
        if (clock.Ms() - spokeMs >= 2000) {
            ASSERT_EQ(write(talker, "t", 1), 1);
            spoken += "t";
            spokeMs = clock.Ms();
        }
        // One that is gone is watched no more.
        pollfd pfd[2] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}};
        for (std::size_t i = 0; i < quiet.size(); ++i)
            pfd[i].fd = quiet[i].goneMs < 0 ? quiet[i].fd : -1;
        if (poll(pfd, 2, 20) <= 0)
            continue;
        for (std::size_t i = 0; i < quiet.size(); ++i) {
            char byte;
            if (pfd[i].revents != 0 && read(quiet[i].fd, &byte, 1) <= 0)
                quiet[i].goneMs = clock.Ms();
        }
        if (quiet.size() == 2 && quiet[0].goneMs >= 0 && quiet[1].goneMs >= 0 && clock.Ms() > 6000)
            break;
    }
    for (std::size_t i = 0; i < quiet.size(); ++i) {
        SCOPED_TRACE("quiet client " + std::to_string(i));
        ASSERT_GE(quiet[i].fd, 0);
        ASSERT_GE(quiet[i].goneMs, 0) << "never let go\n" << m_bridge.Err();
        const long long after = quiet[i].goneMs - quiet[i].connectedMs;
        EXPECT_GE(after, idleMs - 100);
        EXPECT_LE(after, idleMs + 1000);
        close(quiet[i].fd);
    }
    m_bridge.WaitErr("\n\n", 100);
    EXPECT_EQ(LinesWith(m_bridge.Err(), "(--idle-timeout)").size(), 2u) << m_bridge.Err();
    EXPECT_EQ(LinesWith(m_bridge.Err(), "127.0.0.1:" + std::to_string(LocalPort(talker)) + " disconnected").size(), 0u)
        << m_bridge.Err();
    EXPECT_EQ(m_line.ReadMaster(spoken.size(), 2000), spoken);
    close(talker);
}

}  // namespace
