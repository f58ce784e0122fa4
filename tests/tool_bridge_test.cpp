// tqser bridge end to end: a TCP client through --listen, a program that
// opens the --pty link, both to a serial line the test owns.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "EchoPeer.h"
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
}

TEST(ToolBridgeArgs, ListenAddressIsChecked)
{
    for (const auto& bad : {std::vector<std::string>{"--listen", "localhost:5000"}, {"--listen", "70000"},
                            std::vector<std::string>{}}) {
        std::vector<std::string> args = {"bridge", "ttyS0:9600"};
        args.insert(args.end(), bad.begin(), bad.end());
        const ToolResult r = RunTool(args);
        EXPECT_EQ(r.status, 2) << r.err;
    }
}

}  // namespace
