// tqser bridge --pty: programs that open the link as a serial port reach a
// line the test owns.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BytePattern.h"
#include "PtyLine.h"
#include "tool_bridge.h"
#include "tool_run.h"

namespace {

// Each test gets a temporary directory and starts the bridge with a link in it, m_link, that leads
// to a pseudo-terminal. The usual course is to wait until the link's path appears in parentheses
// on standard error, open the link as a client program would, pass bytes to and from the line,
// then signal the bridge and check its exit status. Opening before that message could find no link
// yet. The tests of failures send no signal and expect the bridge to end by itself with status 1,
// or to refuse its arguments with 2. TearDown removes the directory with whatever a test left
// there.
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
        // O_NOCTTY keeps the terminal from becoming the test's controlling terminal, and O_CLOEXEC
        // keeps the descriptor out of programs started later, which would otherwise hold the link
        // open.
        const int fd = open(m_link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio;
        if (fd >= 0 && tcgetattr(fd, &tio) == 0) {
            // Raw mode turns off echo, line buffering and newline translation; without it a
            // request with no newline could wait in the terminal, or bytes could come back
            // changed.
            cfmakeraw(&tio);
            cfsetspeed(&tio, B19200);  // not passed on: the line keeps DEF's settings
            tcsetattr(fd, TCSANOW, &tio);
        }
        return fd;
    }

    std::string m_dir;
    std::string m_link;
};

// --pty-group and --pty-mode give the slave to programs of another user:
// a service's dynamic user is its owner.
TEST_F(ToolBridgePty, GroupAndModeOfTheSlaveAreAsGiven)
{
    auto line = UpperLine();
    ASSERT_TRUE(line);
    // The test's own group, because a process without privileges may give a file only to a group
    // it belongs to. The result points to static storage, valid until the next group lookup in
    // this process.
    const group* own = getgrgid(getgid());
    ASSERT_NE(own, nullptr);
    ToolProcess bridge;
    ASSERT_TRUE(bridge.Start({"bridge", line->Def("115200,N,8,1"), "--pty", m_link, "--pty-group", own->gr_name,
                              "--pty-mode", "0660"}));
    ASSERT_TRUE(bridge.WaitErr("(" + m_link + ")", 10000)) << bridge.Err();
    struct stat st {};
    // stat follows the link, so mode and group are those of the terminal device and not of the
    // symlink.
    ASSERT_EQ(stat(m_link.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, own->gr_gid);
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(10000), 0) << bridge.Err();
    // Three refusals: 999 is not an octal number, the group does not exist, and --pty-mode is
    // given without --pty. The first element spells out its type because the list's type is
    // deduced from it.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--pty", m_link, "--pty-mode", "999"},
                                                {"--pty", m_link, "--pty-group", "no-such-group-here"},
                                                {"--listen", "7000", "--pty-mode", "0660"}}) {
        std::vector<std::string> args{"bridge", "ttyS0:9600"};
        args.insert(args.end(), bad.begin(), bad.end());
        EXPECT_EQ(RunTool(args).status, 2) << bad.back();
    }
}

TEST_F(ToolBridgePty, ProgramsThatOpenTheLinkTalkToTheDevice)
{
    auto peer = UpperLine();
    ASSERT_TRUE(peer);
    ToolProcess bridge;
    ASSERT_TRUE(bridge.Start({"bridge", peer->Def("115200,N,8,1"), "--pty", m_link}));
    ASSERT_TRUE(bridge.WaitErr("(" + m_link + ")", 10000)) << bridge.Err();
    // The second round opens the link after the first program has closed it: the bridge must
    // outlive the moment when nobody holds the terminal, which Linux reports to the master side as
    // an error.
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
    // The answer is dumped after the request, so once its row is out the request's row can be
    // looked for without waiting. Each direction counts its own offsets, so both rows start at
    // 00000000: 61 62 is "ab" going to the line, 41 42 is "AB" coming back.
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
    // No signal follows: the loss of the line alone has to end the bridge, within the 5 s of the
    // Wait.
    peer->HangUp();
    EXPECT_EQ(bridge.Wait(5000), 1) << bridge.Err();
    EXPECT_NE(bridge.Err().find("failed or hung up"), std::string::npos) << bridge.Err();
    EXPECT_NE(access(m_link.c_str(), F_OK), 0) << "the link goes on every way out";
}

// A program that reads the link with pauses gets every byte in order;
// what the line sends while no program holds the link is dropped.
TEST_F(ToolBridgePty, HeldLinkWaitsForItsReaderUnheldDrops)
{
    // A bare line instead of UpperLine: the test itself decides when the device sends, and nothing
    // answers.
    PtyLine line;
    ASSERT_TRUE(line.Ok()) << line.Error();
    ToolProcess bridge;
    ASSERT_TRUE(bridge.Start({"bridge", line.Def("230400,N,8,1"), "--pty", m_link}));
    ASSERT_TRUE(bridge.WaitErr("(" + m_link + ")", 10000)) << bridge.Err();
    const int fd = OpenLink();
    ASSERT_GE(fd, 0);
    const std::string data = BytePattern(256 << 10);
    // 262144 bytes are far more than the terminals' queues hold, so the writing runs beside the
    // slow reads below. The thread uses `line` and `data` by reference and is joined before either
    // goes away.
    std::thread writer([&] { line.WriteMaster(data); });
    std::string got;
    char buf[65536];
    // At most 400 pauses of 150 ms, about 60 s, so lost bytes end in a failure and not in an
    // endless loop. Between pauses the inner loop takes whatever is there without waiting.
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
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not 256 KiB of data
    // twice.
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
    close(fd);

    // Nobody holds the link: the bridge takes the line's bytes and drops them.
    ASSERT_TRUE(line.WriteMaster("dropped"));
    // Starts at 1 so that the loop is entered. FIONREAD on the slave counts what the bridge has
    // not read yet; 0 means it has taken "dropped". The wait is at most 500 times 10 ms, 5 s.
    int queued = 1;
    for (int i = 0; i < 500 && queued > 0; ++i, usleep(10000))
        ioctl(line.Slave(), FIONREAD, &queued);
    // Read from the line is not yet dropped: this gives the bridge time to finish with the bytes
    // before a program holds the link again.
    usleep(200000);
    const int again = OpenLink();
    ASSERT_GE(again, 0);
    ASSERT_TRUE(line.WriteMaster("kept"));
    // Had the earlier bytes been kept, they would come first and the four read would be "drop".
    EXPECT_EQ(ReadSome(again, 4, 5000), "kept");
    close(again);
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(10000), 0) << bridge.Err();
}

// Whatever the user has at LINK stays; only a stale link of an earlier
// bridge into /dev/pts is replaced.
TEST_F(ToolBridgePty, SomethingAtTheLinkIsRefusedAndKept)
{
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the tool runs.
    std::ofstream(m_link) << "user's file";
    const ToolResult file = RunTool({"bridge", "ttyS0:9600", "--pty", m_link}, "", 10000);
    EXPECT_EQ(file.status, 2) << file.err;
    EXPECT_NE(file.err.find("'" + m_link + "'"), std::string::npos) << file.err;
    std::stringstream kept;
    kept << std::ifstream(m_link).rdbuf();
    EXPECT_EQ(kept.str(), "user's file");
    ASSERT_EQ(unlink(m_link.c_str()), 0);

    // A symlink too, but its target is outside /dev/pts, so it counts as the user's.
    ASSERT_EQ(symlink("/dev/null", m_link.c_str()), 0);
    EXPECT_EQ(RunTool({"bridge", "ttyS0:9600", "--pty", m_link}, "", 10000).status, 2);
    char target[64] = {};
    // readlink reads the link itself and returns the target's length, 9 for "/dev/null". It adds
    // no terminator; the zeroed buffer and the size less one provide it.
    EXPECT_EQ(readlink(m_link.c_str(), target, sizeof target - 1), 9);
    EXPECT_STREQ(target, "/dev/null");
    ASSERT_EQ(unlink(m_link.c_str()), 0);

    auto peer = UpperLine();
    ASSERT_TRUE(peer);
    // A target in /dev/pts that does not exist stands for what an earlier bridge left behind; this
    // bridge must start and put its own link there.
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
    // Read only after the bridge has ended, so nothing is still to be written to the log.
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    // rfind with position 0 tests whether the text starts so. The log begins with the bare offset,
    // without the "< " of the dump on standard output, and with the answer's bytes, not the
    // request's 61 62.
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
    // This write succeeds because the terminal takes the byte; the failure comes later, when the
    // bridge passes it on to the device, and shows only in its message and status.
    ASSERT_EQ(write(fd, "x", 1), 1);
    EXPECT_EQ(bridge.Wait(10000), 1) << bridge.Err();
    EXPECT_NE(bridge.Err().find("write to UDP broadcast"), std::string::npos) << bridge.Err();
    close(fd);
}

}  // namespace
