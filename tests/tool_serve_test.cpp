// tqser serve end to end: the lines of one file served by one process,
// over serial lines (pseudo-terminals) and TCP peers the test owns.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "EchoPeer.h"
#include "NetNamespace.h"
#include "ProcStat.h"
#include "Stopwatch.h"
#include "tool_run.h"

namespace {

const auto* const g_network = ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment);

// A pseudo-terminal's identifier is its number's last digit: `count`
// peers (at most 10) that the module tells apart.
std::vector<std::unique_ptr<kit::EchoPeer>> DistinctPtys(std::size_t count)
{
    std::vector<std::unique_ptr<kit::EchoPeer>> kept;
    std::vector<std::unique_ptr<kit::EchoPeer>> spare;
    std::set<char> digits;
    for (int tries = 0; kept.size() < count && tries < 100; ++tries) {
        std::string error;
        auto peer = kit::EchoPeer::Pty(&error, UpperCase());
        if (!peer)
            break;
        const char digit = peer->SlavePath().back();
        (digits.insert(digit).second ? kept : spare).push_back(std::move(peer));
    }
    EXPECT_EQ(kept.size(), count);
    return kept;
}

// Pseudo-terminals opened until two of them end in one digit (the module
// gives both one identifier); the indexes of those two, none on failure.
std::vector<std::size_t> PairEndingAlike(std::vector<std::unique_ptr<kit::EchoPeer>>* ptys)
{
    std::map<char, std::vector<std::size_t>> byDigit;
    for (int tries = 0; tries < 12; ++tries) {
        std::string error;
        ptys->push_back(kit::EchoPeer::Pty(&error, UpperCase()));
        if (!ptys->back())
            return {};
        auto& same = byDigit[ptys->back()->SlavePath().back()];
        same.push_back(ptys->size() - 1);
        if (same.size() == 2)
            return same;
    }
    return {};
}

class ToolServe : public ::testing::Test {
protected:
    void SetUp() override { m_dir = MakeTempDir("serve"); }
    void TearDown() override
    {
        if (m_serve.Pid() > 0) {
            m_serve.Signal(SIGTERM);
            EXPECT_EQ(m_serve.Wait(10000), 0) << m_serve.Err();
        }
        RemoveTree(m_dir);
    }
    void Write(const std::vector<std::string>& lines)
    {
        std::ofstream out(File());
        for (const std::string& line : lines)
            out << line << "\n";
    }
    std::string File() const { return m_dir + "/tqser.conf"; }
    void Start(std::size_t lines)
    {
        ASSERT_TRUE(m_serve.Start({"serve", File(), "--quiet"}));
        ASSERT_TRUE(m_serve.WaitErr(std::to_string(lines) + (lines == 1 ? " line from" : " lines from"), 10000)) << m_serve.Err();
    }
    // The line `port` serves answers within the time.
    bool Answers(int port, const std::string& request = "ping")
    {
        int fd = -1;
        for (int i = 0; i < 50 && (fd = Connect(port)) < 0; ++i)
            usleep(100000);
        const bool ok = fd >= 0 && Exchange(fd, request);
        if (fd >= 0)
            close(fd);
        return ok;
    }
    static std::string Listen(const kit::EchoPeer& peer, int port, const std::string& more = "")
    {
        return peer.Def("115200,N,8,1") + " --listen " + std::to_string(port) + more;
    }

    std::string m_dir;
    ToolProcess m_serve;
};

// Two TCP listeners and one pseudo-terminal link from one file, comments
// and blank lines between them, a quoted word among the arguments.
TEST_F(ToolServe, ThreeLinesFromOneFile)
{
    auto ptys = DistinctPtys(3);
    ASSERT_EQ(ptys.size(), 3u);
    const int a = FreePort();
    const int b = FreePort();
    const std::string link = m_dir + "/my line";
    // A tab splits words as a blank does.
    Write({"# the board", "", Listen(*ptys[0], a), "   # a meter", Listen(*ptys[1], b, "\t--clients\t2"),
           ptys[2]->Def("9600") + " --pty '" + link + "'"});
    ASSERT_NO_FATAL_FAILURE(Start(3));
    EXPECT_TRUE(Answers(a, "first"));
    EXPECT_TRUE(Answers(b, "second"));
    ASSERT_TRUE(m_serve.WaitErr("(" + link + ")", 5000)) << m_serve.Err();
    const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Exchange(fd, "third"));
    close(fd);
}

// A line that dials out beside one that listens: over its connection the
// server's RFC 2217 request sets the line's speed, answered as the
// protocol says, and the bytes go both ways.
TEST_F(ToolServe, ConnectLineSpeaksRfc2217)
{
    auto ptys = DistinctPtys(2);
    ASSERT_EQ(ptys.size(), 2u);
    const int listen = FreePort();
    const int dial = FreePort();
    const int server = ListenOn(dial);
    ASSERT_GE(server, 0);
    Write({Listen(*ptys[0], listen), ptys[1]->Def("115200,N,8,1") + " --connect 127.0.0.1:" + std::to_string(dial) +
                                         " --rfc2217"});
    ASSERT_NO_FATAL_FAILURE(Start(2));
    const int conn = AcceptWithin(server, 10000);
    ASSERT_GE(conn, 0) << m_serve.Err();
    // IAC WILL COM-PORT-OPTION, IAC SB COM-PORT-OPTION SET-BAUDRATE 9600
    // IAC SE; the answer is 101. Notes of the line's state may come
    // between: the stream is searched.
    const char requestBytes[] = "\xff\xfb\x2c\xff\xfa\x2c\x01\x00\x00\x25\x80\xff\xf0";
    const char answerBytes[] = "\xff\xfa\x2c\x65\x00\x00\x25\x80\xff\xf0";
    const std::string request(requestBytes, sizeof requestBytes - 1);
    const std::string answer(answerBytes, sizeof answerBytes - 1);
    const auto comesBack = [conn](const std::string& sent, const std::string& wanted) {
        std::string got;
        if (write(conn, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size()))
            return false;
        for (int i = 0; i < 50 && got.find(wanted) == std::string::npos; ++i)
            got += ReadSome(conn, 256, 100);
        return got.find(wanted) != std::string::npos;
    };
    EXPECT_TRUE(comesBack(request, answer)) << m_serve.Err();
    EXPECT_TRUE(comesBack("over the dial-out", "OVER THE DIAL-OUT")) << m_serve.Err();
    EXPECT_TRUE(Answers(listen));
    close(conn);
    close(server);
}

// A node that is not there yet is tried again while the others run; once
// it appears, clients that waited in its port's queue are served.
TEST_F(ToolServe, MissingNodeThatAppearsLater)
{
    auto ptys = DistinctPtys(2);
    ASSERT_EQ(ptys.size(), 2u);
    const int a = FreePort();
    const int b = FreePort();
    const std::string node = m_dir + "/node";
    Write({Listen(*ptys[0], a), node + ":115200,N,8,1 --listen " + std::to_string(b)});
    ASSERT_NO_FATAL_FAILURE(Start(2));
    ASSERT_TRUE(m_serve.WaitErr("trying again every second", 5000)) << m_serve.Err();
    EXPECT_TRUE(Answers(a));
    const int early = Connect(b);
    ASSERT_GE(early, 0) << "the port of a missing line stays bound";
    ASSERT_EQ(symlink(ptys[1]->SlavePath().c_str(), node.c_str()), 0);
    EXPECT_TRUE(Exchange(early, "waited"));
    close(early);
    EXPECT_TRUE(Answers(a));
    // Said once while it was missing, not once a second.
    EXPECT_EQ(LinesWith(m_serve.Err(), "trying again").size(), 1u) << m_serve.Err();
}

// A missing node is tried about once a second, not as fast as the loop
// can turn: a service that waits for its converters costs next to nothing
// while it waits, and still takes a node within a retry once it appears.
TEST_F(ToolServe, MissingNodeIsTriedAboutOnceASecond)
{
    auto ptys = DistinctPtys(1);
    ASSERT_EQ(ptys.size(), 1u);
    const int port = FreePort();
    const std::string node = m_dir + "/node";
    Write({node + ":115200,N,8,1 --listen " + std::to_string(port)});
    ASSERT_NO_FATAL_FAILURE(Start(1));
    ASSERT_TRUE(m_serve.WaitErr("trying again every second", 5000)) << m_serve.Err();
    const long cpuBefore = CpuMs(m_serve.Pid());
    const long switchesBefore = Switches(m_serve.Pid());
    ASSERT_GE(cpuBefore, 0);
    usleep(3000000);
    // Three attempts and their waits; a retry without a pause burns the
    // processor, one every few milliseconds wakes hundreds of times.
    EXPECT_LT(CpuMs(m_serve.Pid()) - cpuBefore, 300) << "milliseconds of processor time in 3 s";
    EXPECT_LE(Switches(m_serve.Pid()) - switchesBefore, 15) << "wake-ups in 3 s";
    ASSERT_EQ(symlink(ptys[0]->SlavePath().c_str(), node.c_str()), 0);
    EXPECT_TRUE(m_serve.WaitErr("on 127.0.0.1:" + std::to_string(port), 2500)) << m_serve.Err();
    EXPECT_TRUE(Answers(port));
}

// Milliseconds since midnight of a stamped event line
// ("2027-01-04 12:00:00.123 tqser: ..."); -1 for a line without a stamp.
long StampMs(const std::string& line)
{
    int h = 0, m = 0, s = 0, ms = 0;
    if (std::sscanf(line.c_str(), "%*4d-%*2d-%*2d %2d:%2d:%2d.%3d ", &h, &m, &s, &ms) != 4)
        return -1;
    return ((h * 60L + m) * 60 + s) * 1000 + ms;
}

// A line lost, back, and lost again says each loss: what it said the first
// time is not taken for news already told. It comes back after a retry's
// pause, with its client still connected.
TEST_F(ToolServe, LineLostASecondTimeIsSaidAgain)
{
    std::string error;
    // The device closes each connection once it has answered four bytes.
    auto peer = kit::EchoPeer::Tcp(&error, UpperCase(0, 4));
    ASSERT_TRUE(peer) << error;
    const int port = FreePort();
    Write({peer->Def() + " --listen " + std::to_string(port)});
    ASSERT_NO_FATAL_FAILURE(Start(1));
    const int client = Connect(port);
    ASSERT_GE(client, 0);
    for (const char* request : {"ping", "pong"}) {
        SCOPED_TRACE(request);
        const std::size_t lost = LinesWith(m_serve.Err(), "trying again").size();
        const std::size_t back = LinesWith(m_serve.Err(), " is back").size();
        ASSERT_TRUE(Exchange(client, request)) << m_serve.Err();
        for (const Stopwatch clock; LinesWith(m_serve.Err(), "trying again").size() == lost && clock.Ms() < 5000;)
            m_serve.WaitErr("\n\n", 50);
        for (const Stopwatch clock; LinesWith(m_serve.Err(), " is back").size() == back && clock.Ms() < 5000;)
            m_serve.WaitErr("\n\n", 50);
        const std::vector<std::string> losses = LinesWith(m_serve.Err(), "trying again");
        const std::vector<std::string> returns = LinesWith(m_serve.Err(), " is back");
        ASSERT_EQ(losses.size(), lost + 1) << m_serve.Err();
        ASSERT_EQ(returns.size(), back + 1) << m_serve.Err();
        EXPECT_NE(losses.back().find("the peer closed the connection"), std::string::npos) << losses.back();
        const long pause = StampMs(returns.back()) - StampMs(losses.back());
        EXPECT_GE(pause, 800) << m_serve.Err();
        EXPECT_LE(pause, 3000) << m_serve.Err();
    }
    EXPECT_TRUE(Exchange(client, "kept"));
    close(client);
}

// A pseudo-terminal named by itself that is missing at the start is not
// waited for: the line says once that it ends, and the others serve.
TEST_F(ToolServe, PseudoTerminalNamedByItselfMissingAtStartIsNotTried)
{
    auto ptys = DistinctPtys(1);
    ASSERT_EQ(ptys.size(), 1u);
    const int a = FreePort();
    // Beyond any number the system hands out.
    const std::string missing = "/dev/pts/999999";
    Write({Listen(*ptys[0], a), missing + ":9600 --listen " + std::to_string(FreePort())});
    ASSERT_NO_FATAL_FAILURE(Start(2));
    EXPECT_TRUE(m_serve.WaitErr(missing + " is not tried again", 5000)) << m_serve.Err();
    // Past two retries' seconds: nothing more of it.
    usleep(2500000);
    EXPECT_TRUE(Answers(a));
    EXPECT_EQ(LinesWith(m_serve.Err(), missing).size(), 1u) << m_serve.Err();
    EXPECT_TRUE(LinesWith(m_serve.Err(), "trying again").empty()) << m_serve.Err();
}

// Two lines the module cannot tell apart (two nodes whose names end in one
// digit, as ttyS1 and ttyS11): the second runs in a worker process with a
// manager of its own, and the service stays one: both lines answer, one
// reload reaches both, one SIGTERM ends both with status 0.
TEST_F(ToolServe, LinesTheModuleCannotTellApartAreServedBoth)
{
    std::vector<std::unique_ptr<kit::EchoPeer>> ptys;
    const std::vector<std::size_t> pair = PairEndingAlike(&ptys);
    ASSERT_EQ(pair.size(), 2u) << "no two pseudo-terminals whose numbers end alike";
    const int a = FreePort();
    const int b = FreePort();
    Write({Listen(*ptys[pair[0]], a), Listen(*ptys[pair[1]], b)});
    ASSERT_TRUE(m_serve.Start({"serve", File(), "--quiet"}));
    ASSERT_TRUE(m_serve.WaitErr("2 lines from", 10000)) << m_serve.Err();
    EXPECT_NE(m_serve.Err().find("1 in 1 worker processes"), std::string::npos) << m_serve.Err();
    EXPECT_TRUE(Answers(a));
    EXPECT_TRUE(Answers(b));
    // A reload reaches the worker's line too: its --clients change restarts it.
    Write({Listen(*ptys[pair[0]], a), Listen(*ptys[pair[1]], b, " --clients 2")});
    m_serve.Signal(SIGHUP);
    ASSERT_TRUE(m_serve.WaitErr("again: 2 lines", 5000)) << m_serve.Err();
    EXPECT_TRUE(m_serve.WaitErr("up to 2 clients", 5000)) << m_serve.Err();
    EXPECT_TRUE(Answers(b));
    EXPECT_TRUE(Answers(a));
}

// Unplugged converters at boot, named by stable paths that end alike: the
// service starts, each line waits for its node, and takes its device when
// the node appears; one whose device another line holds says so and waits.
TEST_F(ToolServe, UnpluggedLinesAtStartWaitForTheirNodes)
{
    auto ptys = DistinctPtys(2);
    ASSERT_EQ(ptys.size(), 2u);
    const int a = FreePort();
    const int b = FreePort();
    const std::string first = m_dir + "/usb-FTDI_A-if00-port0";
    const std::string second = m_dir + "/usb-FTDI_B-if00-port0";
    Write({first + ":115200,N,8,1 --listen " + std::to_string(a), second + ":115200,N,8,1 --listen " + std::to_string(b)});
    ASSERT_NO_FATAL_FAILURE(Start(2));
    EXPECT_EQ(LinesWith(m_serve.Err(), "trying again every second").size(), 2u) << m_serve.Err();
    ASSERT_EQ(symlink(ptys[0]->SlavePath().c_str(), first.c_str()), 0);
    EXPECT_TRUE(Answers(a));
    // The second node is the same line as the first: one device, refused
    // while the first holds it.
    ASSERT_EQ(symlink(ptys[0]->SlavePath().c_str(), second.c_str()), 0);
    EXPECT_TRUE(m_serve.WaitErr("share the identifier", 5000)) << m_serve.Err();
    // Pointed at a line of its own, it is served.
    ASSERT_EQ(unlink(second.c_str()), 0);
    ASSERT_EQ(symlink(ptys[1]->SlavePath().c_str(), second.c_str()), 0);
    EXPECT_TRUE(Answers(b));
    EXPECT_TRUE(Answers(a));
}

// A pseudo-terminal named by itself that goes away is not tried again: its
// number goes to the next one opened, which may be anybody's. The other
// lines go on.
TEST_F(ToolServe, PseudoTerminalNamedByItselfIsNotTriedAgain)
{
    auto ptys = DistinctPtys(2);
    ASSERT_EQ(ptys.size(), 2u);
    const int a = FreePort();
    const int b = FreePort();
    Write({Listen(*ptys[0], a), Listen(*ptys[1], b)});
    ASSERT_NO_FATAL_FAILURE(Start(2));
    EXPECT_TRUE(Answers(b));
    const int client = Connect(b);
    ASSERT_GE(client, 0);
    ptys[1]->HangUp();
    ASSERT_TRUE(m_serve.WaitErr("is not tried again", 5000)) << m_serve.Err();
    // Past a retry's second: nothing opened it again.
    m_serve.WaitErr("is back", 1500);
    EXPECT_TRUE(LinesWith(m_serve.Err(), "is back").empty()) << m_serve.Err();
    // The ended line's client is let go and its port closed.
    char byte;
    pollfd pfd = {client, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 5000), 1);
    EXPECT_LE(recv(client, &byte, 1, 0), 0) << "the client is closed";
    close(client);
    const int late = Connect(b);
    EXPECT_LT(late, 0) << "the port is closed";
    if (late >= 0)
        close(late);
    EXPECT_TRUE(Answers(a));
}

// SIGHUP: the unchanged line keeps its client and its bytes moving, the
// removed one ends, the new one starts; a file that does not parse
// afterwards changes nothing and names its line.
TEST_F(ToolServe, ReloadTouchesOnlyWhatChanged)
{
    auto ptys = DistinctPtys(3);
    ASSERT_EQ(ptys.size(), 3u);
    const int kept = FreePort();
    const int removed = FreePort();
    const int added = FreePort();
    Write({Listen(*ptys[0], kept), Listen(*ptys[1], removed)});
    ASSERT_NO_FATAL_FAILURE(Start(2));
    const int client = Connect(kept);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(Exchange(client, "before"));
    ASSERT_TRUE(Answers(removed));

    Write({"# reordered, one line gone, one new", Listen(*ptys[2], added), Listen(*ptys[0], kept)});
    m_serve.Signal(SIGHUP);
    ASSERT_TRUE(m_serve.WaitErr("again: 2 lines (1 kept, 1 ended, 1 started)", 5000)) << m_serve.Err();
    EXPECT_TRUE(Exchange(client, "during"));
    EXPECT_TRUE(Answers(added));
    // The kept line is named by where it is now.
    const int second = Connect(kept);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(m_serve.WaitErr("tqser.conf:3: refused client", 5000)) << m_serve.Err();
    close(second);
    const int gone = Connect(removed);
    EXPECT_LT(gone, 0) << "the removed line's port is closed";
    if (gone >= 0)
        close(gone);

    Write({Listen(*ptys[0], kept), "ttyS1 --listen 7000 --bogus"});
    m_serve.Signal(SIGHUP);
    ASSERT_TRUE(m_serve.WaitErr("tqser.conf:2: unknown option '--bogus'", 5000)) << m_serve.Err();
    EXPECT_TRUE(m_serve.WaitErr("go on unchanged", 1000)) << m_serve.Err();
    EXPECT_TRUE(Exchange(client, "after"));
    EXPECT_TRUE(Answers(added));

    // A file that became a directory is a bad file too.
    ASSERT_EQ(unlink(File().c_str()), 0);
    ASSERT_EQ(mkdir(File().c_str(), 0755), 0);
    m_serve.Signal(SIGHUP);
    ASSERT_TRUE(m_serve.WaitErr("is a directory", 5000)) << m_serve.Err();
    EXPECT_TRUE(Exchange(client, "still"));
    EXPECT_TRUE(Answers(added));
    rmdir(File().c_str());
    close(client);
}

// --name names a line in its messages instead of FILE:LINE.
TEST_F(ToolServe, NamedLineIsCalledByItsName)
{
    auto ptys = DistinctPtys(1);
    ASSERT_EQ(ptys.size(), 1u);
    const int port = FreePort();
    Write({Listen(*ptys[0], port, " --name meter")});
    ASSERT_NO_FATAL_FAILURE(Start(1));
    EXPECT_TRUE(m_serve.WaitErr("serve: meter: ", 5000)) << m_serve.Err();
    EXPECT_TRUE(Answers(port));
    EXPECT_TRUE(m_serve.WaitErr("serve: meter: client", 5000)) << m_serve.Err();
    EXPECT_EQ(m_serve.Err().find("tqser.conf:1:"), std::string::npos) << m_serve.Err();
}

// A log that cannot be opened yet (its folder is missing at boot) keeps the
// line waiting; once it can, the line serves: nothing of the failed try
// (a bound port) is in the way.
TEST_F(ToolServe, LogThatCannotBeOpenedYetIsTriedAgain)
{
    auto ptys = DistinctPtys(1);
    ASSERT_EQ(ptys.size(), 1u);
    const int port = FreePort();
    const std::string folder = m_dir + "/log";
    Write({Listen(*ptys[0], port, " --log " + folder + "/line.log")});
    ASSERT_NO_FATAL_FAILURE(Start(1));
    ASSERT_TRUE(m_serve.WaitErr("cannot open the log", 5000)) << m_serve.Err();
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    EXPECT_TRUE(m_serve.WaitErr("on 127.0.0.1:" + std::to_string(port), 5000)) << m_serve.Err();
    EXPECT_TRUE(Answers(port));
    EXPECT_EQ(m_serve.Err().find("Address already in use"), std::string::npos) << m_serve.Err();
}

// SIGTERM ends the service within a bound whatever the number of its
// network-device lines: their reader threads are told to stop together,
// not one after the other.
TEST_F(ToolServe, StopOfManyNetworkLinesIsBounded)
{
    const std::size_t count = 12;
    std::vector<std::unique_ptr<kit::EchoPeer>> peers;
    std::vector<std::string> lines;
    std::vector<int> ports;
    for (std::size_t i = 0; i < count; ++i) {
        std::string error;
        peers.push_back(kit::EchoPeer::Tcp(&error, UpperCase()));
        ASSERT_TRUE(peers.back()) << error;
        ports.push_back(FreePort());
        lines.push_back(peers.back()->Def() + " --listen " + std::to_string(ports.back()));
    }
    Write(lines);
    ASSERT_NO_FATAL_FAILURE(Start(count));
    // Every line is up: each said where it serves.
    for (int port : ports)
        ASSERT_TRUE(m_serve.WaitErr("on 127.0.0.1:" + std::to_string(port), 5000)) << m_serve.Err();
    const Stopwatch clock;
    m_serve.Signal(SIGTERM);
    EXPECT_EQ(m_serve.Wait(20000), 0) << m_serve.Err();
    EXPECT_LT(clock.Ms(), 4000) << count << " network lines";
}

// A reload that changes network lines never stalls the others for their
// readers (each waits up to a second in the module's Read): a client of
// an untouched line keeps its round trips short through three reloads,
// and a changed line that keeps its device takes it back once the ended
// line's reader has let go, saying nothing of it.
TEST_F(ToolServe, ReloadOfNetworkLinesDoesNotStallTheOthers)
{
    auto ptys = DistinctPtys(1);
    ASSERT_EQ(ptys.size(), 1u);
    const std::size_t count = 4;
    std::vector<std::unique_ptr<kit::EchoPeer>> peers;
    std::vector<int> ports;
    for (std::size_t i = 0; i < count; ++i) {
        std::string error;
        peers.push_back(kit::EchoPeer::Tcp(&error, UpperCase()));
        ASSERT_TRUE(peers.back()) << error;
        ports.push_back(FreePort());
    }
    const int kept = FreePort();
    auto file = [&](int round) {
        std::vector<std::string> lines{Listen(*ptys[0], kept)};
        for (std::size_t i = 0; i < count; ++i)
            lines.push_back(peers[i]->Def() + " --listen " + std::to_string(ports[i]) + " --idle-timeout " +
                            std::to_string(100 + round));
        Write(lines);
    };
    file(0);
    ASSERT_NO_FATAL_FAILURE(Start(count + 1));
    const int client = Connect(kept);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(Exchange(client, "warm"));
    long long slowest = 0;
    for (int round = 1; round <= 3; ++round) {
        file(round);
        m_serve.Signal(SIGHUP);
        const Stopwatch since;
        while (since.Ms() < 1200) {
            const Stopwatch trip;
            ASSERT_TRUE(Exchange(client, "r" + std::to_string(round)));
            slowest = std::max(slowest, trip.Ms());
        }
        ASSERT_TRUE(m_serve.WaitErr("again: " + std::to_string(count + 1) + " lines (1 kept", 5000)) << m_serve.Err();
    }
    EXPECT_LT(slowest, 400) << "the slowest round trip of the untouched line during the reloads";
    for (int port : ports)
        EXPECT_TRUE(Answers(port));
    EXPECT_TRUE(LinesWith(m_serve.Err(), "trying again").empty()) << m_serve.Err();
    close(client);
}

// A worker process that ends on its own takes its lines with it: the
// service says so and ends as failed (the unit starts it again), at once
// rather than at its next stop.
TEST_F(ToolServe, LostWorkerEndsTheServiceAsFailed)
{
    std::vector<std::unique_ptr<kit::EchoPeer>> ptys;
    const std::vector<std::size_t> pair = PairEndingAlike(&ptys);
    ASSERT_EQ(pair.size(), 2u) << "no two pseudo-terminals whose numbers end alike";
    const int a = FreePort();
    const int b = FreePort();
    Write({Listen(*ptys[pair[0]], a), Listen(*ptys[pair[1]], b)});
    ASSERT_NO_FATAL_FAILURE(Start(2));
    ASSERT_TRUE(Answers(b));
    std::ifstream children("/proc/" + std::to_string(m_serve.Pid()) + "/task/" + std::to_string(m_serve.Pid()) +
                           "/children");
    pid_t worker = 0;
    ASSERT_TRUE(children >> worker) << "the worker process";
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    EXPECT_TRUE(m_serve.WaitErr("worker process " + std::to_string(worker) + " was killed", 5000)) << m_serve.Err();
    EXPECT_EQ(m_serve.Wait(10000), 1) << m_serve.Err();
}

// Each file that does not parse ends the start with status 2, naming the
// line and what is wrong.
TEST_F(ToolServe, BadFileAtStartIsStatus2NamingTheLine)
{
    const struct {
        std::vector<std::string> lines;
        std::string said;
    } CASES[] = {
        {{"# fine", "ttyS1 --listen 7000 --clients x"}, "tqser.conf:2: bad number 'x' for --clients"},
        {{"ttyS1 --listen '7000"}, "tqser.conf:1: unclosed ' quote"},
        {{"ttyS1"}, "tqser.conf:1: give one of --listen"},
        {{"ttyS1 --listen 7000 --allow 10.0.0.0/33"}, "tqser.conf:1: '10.0.0.0/33' for --allow"},
        {{"ttyS1 --listen 7000", "# ", "ttyS1:19200 --listen 7001"}, "tqser.conf:3: both name /dev/ttyS1"},
        {{"127.0.0.1:502 --listen 7000", "127.0.0.1:502 --pty x"}, "both name 127.0.0.1:502"},
        {{"ttyS1 --listen 7000", "ttyS2 --listen 127.0.0.1:7000"}, "tqser.conf:1 and"},
        {{"ttyS1 --listen 0.0.0.0:7000", "", "ttyS2 --listen 7000"}, "tqser.conf:3: both listen on port 7000"},
        {{"ttyS1 --listen 0"}, "tqser.conf:1: port '0' for --listen"},
        {{"ttyS1 --listen 65536"}, "tqser.conf:1: port '65536' for --listen"},
        {{"\xEF\xBB\xBFttyS1 --listen 7000"}, "tqser.conf:1: a UTF-8 byte-order mark"},
        {{"ttyS1 --listen 7000", std::string("ttyS2 --listen 7001", 19) + '\0' + " --clients x"},
         "tqser.conf:2: a NUL byte"},
    };
    for (const auto& c : CASES) {
        Write(c.lines);
        const ToolResult result = RunTool({"serve", File(), "--quiet"}, "", 20000);
        EXPECT_EQ(result.status, 2) << c.said << "\n" << result.err;
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    }
    const ToolResult missing = RunTool({"serve", m_dir + "/none.conf", "--quiet"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
    // --check reads the file as serve would and opens nothing.
    Write({"ttyS1 --listen 7000 --clients 2 --rfc2217", "# c", "127.0.0.1:502 --connect 10.0.0.1:7001"});
    const ToolResult good = RunTool({"serve", "--check", File()});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, File() + ":1: serial device /dev/ttyS1 on 127.0.0.1:7000, up to 2 clients, RFC 2217\n" +
                            File() + ":3: TCP 127.0.0.1 port 502 dialling out to 10.0.0.1:7001\n2 lines from " +
                            File() + "\n");
    Write({"ttyS1 --listen 7000", "ttyS2 --listen 7000"});
    const ToolResult bad = RunTool({"serve", "--check", File()});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("tqser.conf:1 and"), std::string::npos) << bad.err;
    const ToolResult folder = RunTool({"serve", m_dir, "--quiet"});
    EXPECT_EQ(folder.status, 2);
    EXPECT_NE(folder.err.find("is a directory"), std::string::npos) << folder.err;
}

// A client from outside --allow is closed before its bytes reach the line;
// --idle-timeout frees the place of a silent one.
TEST_F(ToolServe, AllowAndIdleTimeout)
{
    auto ptys = DistinctPtys(2);
    ASSERT_EQ(ptys.size(), 2u);
    const int walled = FreePort();
    const int idle = FreePort();
    Write({Listen(*ptys[0], walled, " --allow 10.0.0.0/8,192.168.0.0/16"), Listen(*ptys[1], idle, " --idle-timeout 1")});
    ASSERT_NO_FATAL_FAILURE(Start(2));
    const int outsider = Connect(walled);
    ASSERT_GE(outsider, 0);
    (void)!write(outsider, "intrude", 7);
    EXPECT_EQ(ReadSome(outsider, 100, 5000), "") << "no answer: the line never saw the bytes";
    close(outsider);
    EXPECT_TRUE(m_serve.WaitErr("refused client 127.0.0.1:", 5000)) << m_serve.Err();
    EXPECT_NE(m_serve.Err().find("not in --allow"), std::string::npos) << m_serve.Err();

    const int silent = Connect(idle);
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(m_serve.WaitErr("(--idle-timeout)", 10000)) << m_serve.Err();
    EXPECT_TRUE(Answers(idle, "next"));
    close(silent);
}

// Thirty lines in one process, every one answering: ten serial lines (the
// most of one family that one manager tells apart) and twenty TCP devices.
TEST_F(ToolServe, ThirtyLinesEcho)
{
    auto ptys = DistinctPtys(10);
    ASSERT_EQ(ptys.size(), 10u);
    std::vector<std::unique_ptr<kit::EchoPeer>> peers;
    std::vector<std::string> lines;
    std::vector<int> ports;
    for (auto& pty : ptys) {
        ports.push_back(FreePort());
        lines.push_back(Listen(*pty, ports.back()));
    }
    for (int i = 0; i < 20; ++i) {
        std::string error;
        peers.push_back(kit::EchoPeer::Tcp(&error, UpperCase()));
        ASSERT_TRUE(peers.back()) << error;
        ports.push_back(FreePort());
        lines.push_back(peers.back()->Def() + " --listen " + std::to_string(ports.back()));
    }
    Write(lines);
    ASSERT_NO_FATAL_FAILURE(Start(30));
    for (std::size_t i = 0; i < ports.size(); ++i)
        EXPECT_TRUE(Answers(ports[i], "line " + std::to_string(i))) << lines[i] << "\n" << m_serve.Err();
}

// Each event line starts with the local time, unless standard error is the
// journal that JOURNAL_STREAM names (its device and inode), which stamps
// lines itself; a JOURNAL_STREAM that names another stream is not it.
TEST_F(ToolServe, EventsAreStampedUnlessStandardErrorIsTheJournal)
{
    Write({"# nothing to serve"});
    const std::string log = m_dir + "/stderr";
    const char* had = std::getenv("JOURNAL_STREAM");
    const std::string kept = had != nullptr ? had : "";
    struct Case {
        const char* journal;  // "": unset, "same": stderr's own, else as given
        bool stamped;
    };
    for (const Case c : {Case{"", true}, Case{"same", false}, Case{"other", true}}) {
        SCOPED_TRACE(c.journal);
        const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(err, 0);
        struct stat st {};
        ASSERT_EQ(fstat(err, &st), 0);
        const std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
        const std::string named = std::string(c.journal) == "same"    ? id
                                  : std::string(c.journal) == "other" ? other
                                                                      : "";
        // Set around the fork alone: the child takes the environment as it is.
        if (named.empty())
            unsetenv("JOURNAL_STREAM");
        else
            setenv("JOURNAL_STREAM", named.c_str(), 1);
        std::vector<std::string> cmd = ToolCommand({"serve", File(), "--quiet"});
        std::vector<char*> argv;
        for (std::string& part : cmd)
            argv.push_back(&part[0]);
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0)
                _exit(126);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (kept.empty())
            unsetenv("JOURNAL_STREAM");
        else
            setenv("JOURNAL_STREAM", kept.c_str(), 1);
        close(err);
        ASSERT_GT(pid, 0);
        std::string text;
        const auto read = [&] {
            std::ifstream in(log);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        for (const Stopwatch started;
             text.find("0 lines from") == std::string::npos && started.Ms() < 10000; usleep(20000))
            read();
        const int status = EndChild(pid, 10000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
        read();
        const std::vector<std::string> lines = LinesWith(text, "tqser: serve");
        ASSERT_EQ(lines.size(), 2u) << text;  // the lines it serves, and its stop
        for (const std::string& line : lines) {
            if (!c.stamped) {
                EXPECT_EQ(line.rfind("tqser: serve", 0), 0u) << line;
                continue;
            }
            // "2027-01-04 12:00:00.123 tqser: serve..."
            ASSERT_GT(line.size(), 24u) << line;
            const std::string shape = "dddd-dd-dd dd:dd:dd.ddd ";
            bool shaped = true;
            for (std::size_t i = 0; i < shape.size(); ++i)
                shaped = shaped &&
                         (shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                          : line[i] == shape[i]);
            EXPECT_TRUE(shaped) << line;
            EXPECT_EQ(line.compare(24, 12, "tqser: serve"), 0) << line;
        }
    }
}

}  // namespace
