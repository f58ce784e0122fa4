// Destinations that stall or fail. The copies of the traffic that nobody
// waits for (the log, a bridge's dump on standard output) never hold back
// the line: they drop, or go on without the file. A destination the line's
// bytes are for (the program on a bridge's pseudo-terminal) holds the line
// back instead, within a bound, and loses nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <csignal>
#include <memory>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BytePattern.h"
#include "ChunkFeeder.h"
#include "EchoPeer.h"
#include "PtyLine.h"
#include "tool_run.h"

namespace {

std::unique_ptr<kit::EchoPeer> UpperPty()
{
    std::string error;
    auto peer = kit::EchoPeer::Pty(&error, UpperCase());
    EXPECT_NE(peer, nullptr) << error;
    return peer;
}

// Opens a bridge's link as a program opens a serial port: raw.
int OpenRaw(const std::string& link)
{
    const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio;
    if (fd >= 0 && tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
}

// What a descriptor gives within `timeoutMs`, up to `count` bytes.
std::string ReadUpTo(int fd, std::size_t count, int timeoutMs)
{
    std::string got;
    char buf[65536];
    for (int waited = 0; got.size() < count && waited < timeoutMs; waited += 10) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 10) > 0) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                got.append(buf, static_cast<std::size_t>(n));
        }
    }
    return got;
}

// A log that fails is said once; the copy goes on whole.
TEST(ToolCopies, LogThatCannotBeWrittenIsSaidOnceAndTheLineGoesOn)
{
    auto peer = UpperPty();
    ASSERT_TRUE(peer);
    const std::string input = BytePattern(256 << 10, 3);
    const ToolResult r = RunTool({"cat", peer->Def("230400,N,8,1"), "--log", "/dev/full", "--timeout", "500"}, input);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == Upper(input)) << r.out.size() << " bytes came back";
    EXPECT_EQ(LinesWith(r.err, "cannot write to the log '/dev/full'").size(), 1u) << r.err;
}

// A small file system of the test's own, in a private mount namespace.
bool MountSmallTmpfs(const std::string& dir, std::string* why)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tqser-full", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
        *why = std::string("a private tmpfs: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// A log on a full disk is said once, and once more when room came back.
TEST(ToolCopies, FullDiskIsSaidOnceAndItsRecoveryOnce)
{
    const std::string dir = MakeTempDir("copies-full");
    ASSERT_FALSE(dir.empty());
    std::string why;
    if (geteuid() != 0) {
        RemoveTree(dir);
        GTEST_SKIP() << "needs root (a small private tmpfs to fill)";
    }
    if (!MountSmallTmpfs(dir, &why)) {
        RemoveTree(dir);
        GTEST_SKIP() << "cannot mount a small private tmpfs: " << why;
    }
    const std::string filler = dir + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && write(fd, block.data(), block.size()) > 0; ++i) {
    }
    close(fd);
    auto peer = UpperPty();
    ASSERT_TRUE(peer);
    const std::string log = dir + "/line.log";
    ToolProcess tool;
    ASSERT_TRUE(tool.Start({"cat", peer->Def("9600,N,8,1"), "--log", log}));
    for (const char* text : {"one", "two"}) {
        ASSERT_TRUE(tool.Write(text));
        ASSERT_TRUE(tool.WaitOut(Upper(text), 10000)) << tool.Out();
    }
    ASSERT_TRUE(tool.WaitErr("cannot write to the log '" + log + "'", 10000)) << tool.Err();
    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_TRUE(tool.Write("three"));
    EXPECT_TRUE(tool.WaitErr("the log '" + log + "' is written again", 10000)) << tool.Err();
    ASSERT_TRUE(tool.Write("four"));
    ASSERT_TRUE(tool.WaitOut("ONETWOTHREEFOUR", 10000)) << tool.Out();
    tool.CloseInput();
    EXPECT_EQ(tool.Wait(10000), 0) << tool.Err();
    EXPECT_EQ(LinesWith(tool.Err(), "cannot write to the log").size(), 1u) << tool.Err();
    EXPECT_EQ(LinesWith(tool.Err(), "is written again").size(), 1u) << tool.Err();
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // ONE met the full disk and is gone. TWO reaches standard output in the
    // turn that read it, the log a turn later: on a slow machine the room
    // may be back by then.
    EXPECT_TRUE(text.str() == "THREEFOUR" || text.str() == "TWOTHREEFOUR") << text.str();
    umount2(dir.c_str(), MNT_DETACH);
    RemoveTree(dir);
}

// A log on a FIFO whose reader never reads: past its bound the log drops,
// saying so once, and standard output gets every byte.
TEST(ToolCopies, LogWhoseReaderStallsDropsAndTheLineGoesOn)
{
    auto peer = UpperPty();
    ASSERT_TRUE(peer);
    const std::string dir = MakeTempDir("copies-fifo");
    ASSERT_FALSE(dir.empty());
    const std::string fifo = dir + "/log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string input = BytePattern(3 << 20, 5);
    const ToolResult r = RunTool({"cat", peer->Def("230400,N,8,1"), "--log", fifo, "--timeout", "500"}, input, 120000);
    close(reader);
    ASSERT_FALSE(r.timedOut) << r.out.size() << " bytes came back";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == Upper(input)) << r.out.size() << " bytes came back";
    EXPECT_EQ(LinesWith(r.err, "the log '" + fifo + "' does not keep up").size(), 1u) << r.err;
    RemoveTree(dir);
}

// A bridge on a pseudo-terminal whose link a program of the test's holds.
class ToolCopiesPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_line.Ok()) << m_line.Error();
        m_dir = MakeTempDir("copies-pty");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override
    {
        if (m_fd >= 0)
            close(m_fd);
        RemoveTree(m_dir);
    }
    // Starts the bridge with `extra` options and opens its link.
    void Start(const std::vector<std::string>& extra)
    {
        const std::string link = m_dir + "/ttyBRIDGE";
        std::vector<std::string> args = {"bridge", m_line.Def("230400,N,8,1"), "--pty", link, "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(m_bridge.Start(args));
        ASSERT_TRUE(m_bridge.WaitErr("(" + link + ")", 10000)) << m_bridge.Err();
        m_fd = OpenRaw(link);
        ASSERT_GE(m_fd, 0);
    }
    void Stop()
    {
        m_bridge.Signal(SIGTERM);
        EXPECT_EQ(m_bridge.Wait(10000), 0) << m_bridge.Err();
    }

    PtyLine m_line;
    std::string m_dir;
    ToolProcess m_bridge;
    int m_fd = -1;
};

// A bridge whose dump nobody reads (a paused pager) still relays every
// byte to the program on its pseudo-terminal.
TEST_F(ToolCopiesPty, DumpNobodyReadsDropsAndTheLineGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--hex"}));
    // Standard output is not collected until the end: nobody reads the dump.
    const std::string data = BytePattern(1 << 20, 9);
    std::thread writer([&] { m_line.WriteMaster(data); });
    const std::string got = ReadUpTo(m_fd, data.size(), 30000);
    writer.join();
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
    EXPECT_TRUE(m_bridge.WaitErr("does not keep up", 10000)) << m_bridge.Err();
    EXPECT_EQ(LinesWith(m_bridge.Err(), "the dump on standard output does not keep up").size(), 1u)
        << m_bridge.Err();
    // Once the dump is read again it goes on, its offsets past what was
    // dropped. (What it holds drains first: until then "tail" is dropped.)
    bool shown = false;
    for (int i = 0; i < 50 && !shown; ++i) {
        ASSERT_TRUE(m_line.WriteMaster("tail"));
        ASSERT_EQ(ReadUpTo(m_fd, 4, 10000), "tail");
        shown = m_bridge.WaitOut("|tail|", 200);
    }
    ASSERT_TRUE(shown);
    const std::string line = LinesWith(m_bridge.Out(), "|tail|").at(0);
    EXPECT_GE(std::stoul(line.substr(2, 8), nullptr, 16), data.size()) << line;
    Stop();
}

// A program that holds the link and stops reading stops the bridge taking
// from the line: what the bridge holds stays bounded, and once the program
// reads again every byte comes.
TEST_F(ToolCopiesPty, ReaderThatStallsHoldsTheLineBack)
{
    ASSERT_NO_FATAL_FAILURE(Start({}));
    ChunkFeeder line([this](const std::string& chunk) { return m_line.WriteMaster(chunk); }, 64 << 10, 128);
    // What the bridge holds is at most what it took from the line.
    EXPECT_LT(line.BytesOnceStalled(), 4u << 20);
    const std::string got = ReadUpTo(m_fd, line.Total(), 60000);
    line.Join();
    EXPECT_TRUE(line.Whole(got)) << got.size() << " of " << line.Total() << " bytes";
    Stop();
}

}  // namespace
