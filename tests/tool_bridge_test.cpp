// tqser bridge end to end: a TCP client through --listen, a program that
// opens the --pty link, both to a serial line the test owns.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "BytePattern.h"
#include "EchoPeer.h"
#include "PtyLine.h"
#include "tool_run.h"

namespace {

std::unique_ptr<kit::EchoPeer> UpperLine()
{
    std::string error;
    auto peer = kit::EchoPeer::Pty(&error, UpperCase());
    EXPECT_NE(peer, nullptr) << error;
    return peer;
}

// A port on 127.0.0.1 that was free a moment ago.
int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

int Connect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// Reads until `want` bytes came, the stream ended or the time is up.
std::string ReadSome(int fd, std::size_t want, int timeoutMs)
{
    std::string got;
    char buf[256];
    for (int waited = 0; got.size() < want && waited < timeoutMs; waited += 10) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 10) <= 0)
            continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

bool Exchange(int fd, const std::string& request)
{
    return write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
           ReadSome(fd, request.size(), 5000) == Upper(request);
}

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

    close(first);
    EXPECT_TRUE(bridge.WaitErr("disconnected", 5000)) << bridge.Err();
    const int third = Connect(port);
    ASSERT_GE(third, 0);
    EXPECT_TRUE(Exchange(third, "again"));
    close(third);

    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(10000), 0) << bridge.Err();
    // The bytes went to the client only; without --hex nothing is shown.
    EXPECT_EQ(bridge.Out(), "");
}

// A client with a small receive buffer, so that one that stops reading
// lets bytes pile up in the bridge soon.
int ConnectSmall(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int size = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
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
TEST(ToolBridge, ClientThatStopsReadingIsDroppedOthersGoOn)
{
    PtyLine line;
    ASSERT_TRUE(line.Ok()) << line.Error();
    const int port = FreePort();
    ToolProcess bridge;
    ASSERT_TRUE(bridge.Start({"bridge", line.Def("230400,N,8,1"), "--listen", std::to_string(port), "--clients", "2"}));
    ASSERT_TRUE(bridge.WaitErr("up to 2 clients at a time", 10000)) << bridge.Err();
    const int stalled = ConnectSmall(port);
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(bridge.WaitErr("connected", 5000)) << bridge.Err();
    const int reader = Connect(port);
    ASSERT_GE(reader, 0);
    for (int i = 0; i < 500 && LinesWith(bridge.Err(), " connected").size() < 2; ++i)
        bridge.WaitErr("\n\n", 10);
    ASSERT_EQ(write(stalled, "a", 1), 1);
    ASSERT_EQ(write(reader, "b", 1), 1);
    const std::string both = line.ReadMaster(2, 5000);
    EXPECT_TRUE(both == "ab" || both == "ba") << both;

    const int third = Connect(port);
    ASSERT_GE(third, 0);
    EXPECT_NE(ReadSome(third, 200, 5000).find("in use by another client"), std::string::npos);
    close(third);

    const std::string data = BytePattern(8 << 20);
    std::string got;
    Flood(line, data, reader, &got, 60000);
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
    EXPECT_TRUE(bridge.WaitErr("does not read", 5000)) << bridge.Err();
    close(stalled);
    close(reader);
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(10000), 0) << bridge.Err();
}

class ToolBridgePty : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = MakeTempDir("bridge");
        ASSERT_FALSE(m_dir.empty());
        m_link = m_dir + "/ttyBRIDGE";
    }
    void TearDown() override { RemoveTree(m_dir); }

    // A program opening the link as it would open a serial port.
    int OpenLink() const
    {
        const int fd = open(m_link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio;
        if (fd >= 0 && tcgetattr(fd, &tio) == 0) {
            cfmakeraw(&tio);
            cfsetspeed(&tio, B19200);  // not passed on: the line keeps DEF's settings
            tcsetattr(fd, TCSANOW, &tio);
        }
        return fd;
    }

    std::string m_dir;
    std::string m_link;
};

TEST_F(ToolBridgePty, ProgramsThatOpenTheLinkTalkToTheDevice)
{
    auto peer = UpperLine();
    ASSERT_TRUE(peer);
    ToolProcess bridge;
    ASSERT_TRUE(bridge.Start({"bridge", peer->Def("115200,N,8,1"), "--pty", m_link}));
    ASSERT_TRUE(bridge.WaitErr("(" + m_link + ")", 10000)) << bridge.Err();
    for (int program = 0; program < 2; ++program) {
        const int fd = OpenLink();
        ASSERT_GE(fd, 0) << m_link;
        for (int i = 0; i < 10; ++i)
            EXPECT_TRUE(Exchange(fd, "request " + std::to_string(i)));
        close(fd);
    }
    bridge.Signal(SIGINT);
    EXPECT_EQ(bridge.Wait(10000), 0) << bridge.Err();
    EXPECT_NE(access(m_link.c_str(), F_OK), 0) << "the link goes with the bridge";
}

TEST_F(ToolBridgePty, HexShowsBothDirectionsMarked)
{
    auto peer = UpperLine();
    ASSERT_TRUE(peer);
    ToolProcess bridge;
    ASSERT_TRUE(bridge.Start({"bridge", peer->Def("9600,N,8,1"), "--pty", m_link, "--hex"}));
    ASSERT_TRUE(bridge.WaitErr("(" + m_link + ")", 10000)) << bridge.Err();
    const int fd = OpenLink();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Exchange(fd, "ab"));
    EXPECT_TRUE(bridge.WaitOut("|AB|\n", 5000)) << bridge.Out();
    EXPECT_NE(bridge.Out().find("> 00000000  61 62"), std::string::npos) << bridge.Out();
    EXPECT_NE(bridge.Out().find("< 00000000  41 42"), std::string::npos) << bridge.Out();
    close(fd);
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(10000), 0);
}

TEST_F(ToolBridgePty, DeadLineEndsTheBridgeWithStatus1)
{
    auto peer = UpperLine();
    ASSERT_TRUE(peer);
    ToolProcess bridge;
    ASSERT_TRUE(bridge.Start({"bridge", peer->Def("9600,N,8,1"), "--pty", m_link}));
    ASSERT_TRUE(bridge.WaitErr("(" + m_link + ")", 10000)) << bridge.Err();
    peer->HangUp();
    EXPECT_EQ(bridge.Wait(5000), 1) << bridge.Err();
    EXPECT_NE(bridge.Err().find("failed or hung up"), std::string::npos) << bridge.Err();
    EXPECT_NE(access(m_link.c_str(), F_OK), 0) << "the link goes on every way out";
}

// A program that reads the link with pauses gets every byte in order;
// what the line sends while no program holds the link is dropped.
TEST_F(ToolBridgePty, HeldLinkWaitsForItsReaderUnheldDrops)
{
    PtyLine line;
    ASSERT_TRUE(line.Ok()) << line.Error();
    ToolProcess bridge;
    ASSERT_TRUE(bridge.Start({"bridge", line.Def("230400,N,8,1"), "--pty", m_link}));
    ASSERT_TRUE(bridge.WaitErr("(" + m_link + ")", 10000)) << bridge.Err();
    const int fd = OpenLink();
    ASSERT_GE(fd, 0);
    const std::string data = BytePattern(256 << 10);
    std::thread writer([&] { line.WriteMaster(data); });
    std::string got;
    char buf[65536];
    for (int turn = 0; turn < 400 && got.size() < data.size(); ++turn) {
        usleep(150000);
        for (pollfd pfd = {fd, POLLIN, 0}; poll(&pfd, 1, 0) > 0;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    writer.join();
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
    close(fd);

    // Nobody holds the link: the bridge takes the line's bytes and drops them.
    ASSERT_TRUE(line.WriteMaster("dropped"));
    int queued = 1;
    for (int i = 0; i < 500 && queued > 0; ++i, usleep(10000))
        ioctl(line.Slave(), FIONREAD, &queued);
    usleep(200000);
    const int again = OpenLink();
    ASSERT_GE(again, 0);
    ASSERT_TRUE(line.WriteMaster("kept"));
    EXPECT_EQ(ReadSome(again, 4, 5000), "kept");
    close(again);
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(10000), 0) << bridge.Err();
}

// Whatever the user has at LINK stays; only a stale link of an earlier
// bridge into /dev/pts is replaced.
TEST_F(ToolBridgePty, SomethingAtTheLinkIsRefusedAndKept)
{
    std::ofstream(m_link) << "user's file";
    const ToolResult file = RunTool({"bridge", "ttyS0:9600", "--pty", m_link}, "", 10000);
    EXPECT_EQ(file.status, 2) << file.err;
    EXPECT_NE(file.err.find("'" + m_link + "'"), std::string::npos) << file.err;
    std::stringstream kept;
    kept << std::ifstream(m_link).rdbuf();
    EXPECT_EQ(kept.str(), "user's file");
    ASSERT_EQ(unlink(m_link.c_str()), 0);

    ASSERT_EQ(symlink("/dev/null", m_link.c_str()), 0);
    EXPECT_EQ(RunTool({"bridge", "ttyS0:9600", "--pty", m_link}, "", 10000).status, 2);
    char target[64] = {};
    EXPECT_EQ(readlink(m_link.c_str(), target, sizeof target - 1), 9);
    EXPECT_STREQ(target, "/dev/null");
    ASSERT_EQ(unlink(m_link.c_str()), 0);

    auto peer = UpperLine();
    ASSERT_TRUE(peer);
    ASSERT_EQ(symlink("/dev/pts/999999", m_link.c_str()), 0);
    ToolProcess bridge;
    ASSERT_TRUE(bridge.Start({"bridge", peer->Def("9600,N,8,1"), "--pty", m_link}));
    ASSERT_TRUE(bridge.WaitErr("(" + m_link + ")", 10000)) << bridge.Err();
    const int fd = OpenLink();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Exchange(fd, "stale"));
    close(fd);
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(10000), 0);
}

// --log keeps what the line sent in the form of the dump.
TEST_F(ToolBridgePty, LogKeepsTheLinesBytesAsADump)
{
    auto peer = UpperLine();
    ASSERT_TRUE(peer);
    const std::string log = m_dir + "/bridge.log";
    ToolProcess bridge;
    ASSERT_TRUE(bridge.Start({"bridge", peer->Def("9600,N,8,1"), "--pty", m_link, "--hex", "--log", log}));
    ASSERT_TRUE(bridge.WaitErr("(" + m_link + ")", 10000)) << bridge.Err();
    const int fd = OpenLink();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Exchange(fd, "ab"));
    close(fd);
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(10000), 0);
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    EXPECT_EQ(text.str().rfind("00000000  41 42 ", 0), 0u) << text.str();
    EXPECT_NE(text.str().find("|AB|\n"), std::string::npos) << text.str();
}

// A device that refuses every write ends the bridge with status 1.
TEST_F(ToolBridgePty, WriteThatKeepsFailingEndsWithStatus1)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    ToolProcess bridge;
    ASSERT_TRUE(bridge.Start({"bridge", "b:7300", "--pty", m_link}, "", true));
    ASSERT_TRUE(bridge.WaitErr("(" + m_link + ")", 10000)) << bridge.Err();
    const int fd = OpenLink();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    EXPECT_EQ(bridge.Wait(10000), 1) << bridge.Err();
    EXPECT_NE(bridge.Err().find("write to UDP broadcast"), std::string::npos) << bridge.Err();
    close(fd);
}

TEST(ToolBridgeArgs, ListenAddressIsChecked)
{
    for (const auto& bad : {std::vector<std::string>{"--listen", "127.0.0.256:5000"}, {"--listen", "70000"},
                            std::vector<std::string>{}}) {
        std::vector<std::string> args = {"bridge", "ttyS0:9600"};
        args.insert(args.end(), bad.begin(), bad.end());
        const ToolResult r = RunTool(args);
        EXPECT_EQ(r.status, 2) << r.err;
    }
}

}  // namespace
