// tqser cat on a serial line, a pseudo-terminal the test owns: the node
// whatever names it, the settings it runs and is left with, its lock, its
// loss and its return.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <memory>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "PtyLine.h"
#include "Stopwatch.h"
#include "tool_cat.h"
#include "tool_run.h"

namespace {

TEST(ToolCatSerial, CopiesEveryByteBothWays)
{
    auto peer = PtyPeer();
    ASSERT_TRUE(peer);
    // Bytes a cooked line would change or act on: CR, LF, ^C, XON, XOFF, DEL.
    const std::string input = std::string("hello pty\r\n") + std::string("\x00\x03\x11\x13\x7f\xff", 6) + "end";
    const ToolResult r = RunTool({"cat", peer->Def("115200,N,8,1"), "--timeout", "2000"}, input);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(peer->Received(), input);
    EXPECT_EQ(r.out, Upper(input));
    EXPECT_EQ(r.err, "");
}

// Any path to the node: its own, a link to it (as /dev/serial/by-id has),
// a long one, a relative one; with or without settings.
TEST(ToolCatSerial, AnyPathToTheNodeReachesTheLine)
{
    auto peer = PtyPeer();
    ASSERT_TRUE(peer);
    const std::string dir = MakeTempDir("cat-path");
    ASSERT_FALSE(dir.empty());
    const std::string deep = dir + "/usb-Maker_Converter_A1B2C3D4E5-if00-port0";
    ASSERT_EQ(symlink(peer->SlavePath().c_str(), deep.c_str()), 0);
    const std::string chained = dir + "/ttyVIRTUAL0";
    ASSERT_EQ(symlink(deep.c_str(), chained.c_str()), 0);
    for (const std::string& def : {peer->SlavePath(), deep + ":115200,N,8,1", chained, std::string("./ttyVIRTUAL0")}) {
        ToolStart start;
        start.cwd = def[0] == '.' ? dir : "";
        const ToolResult r = RunTool({"cat", def, "--timeout", "500"}, "path", 60000, start);
        EXPECT_EQ(r.status, 0) << def << ": " << r.err;
        EXPECT_EQ(r.out, "PATH") << def;
    }
    const ToolResult nowhere = RunTool({"cat", dir + "/gone:9600", "--timeout", "500"});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_NE(nowhere.err.find(dir + "/gone"), std::string::npos) << nowhere.err;
    RemoveTree(dir);
}

// Each reply is forwarded as it arrives, not after the device's own wait
// of 100 ms: twenty request/response turns take well under that each.
TEST(ToolCatSerial, RepliesDoNotWaitForTheDevicesReadTimeOut)
{
    auto peer = PtyPeer();
    ASSERT_TRUE(peer);
    ToolProcess tool;
    ASSERT_TRUE(StartCat(tool, {"cat", peer->Def("115200,N,8,1")}));
    const Stopwatch start;
    std::string want = "PING";
    for (int i = 0; i < 20; ++i) {
        const std::string request = "q" + std::to_string(i) + ";";
        want += Upper(request);
        ASSERT_TRUE(tool.Write(request));
        ASSERT_TRUE(tool.WaitOut(want, 5000)) << tool.Out();
    }
    EXPECT_LT(start.Ms(), 20 * 50);
    tool.CloseInput();
    EXPECT_EQ(tool.Wait(10000), 0);
}

TEST(ToolCatSerial, HangUpEndsWithStatus1WithinASecond)
{
    auto peer = PtyPeer();
    ASSERT_TRUE(peer);
    const std::string node = peer->SlavePath();
    ToolProcess tool;
    ASSERT_TRUE(StartCat(tool, {"cat", peer->Def("9600,N,8,1")}));
    const Stopwatch start;
    peer->HangUp();
    EXPECT_EQ(tool.Wait(5000), 1) << tool.Err();
    EXPECT_LT(start.Ms(), 1000);
    EXPECT_NE(tool.Err().find("serial device " + node + " failed or hung up"), std::string::npos) << tool.Err();
}

TEST(ToolCatSerial, SecondToolOnALockedLineFailsAtOnce)
{
    auto peer = PtyPeer();
    ASSERT_TRUE(peer);
    ToolProcess first;
    ASSERT_TRUE(StartCat(first, {"cat", peer->Def("9600,N,8,1")}));
    const Stopwatch start;
    const ToolResult second = RunTool({"cat", peer->Def("9600,N,8,1")}, "", 10000);
    EXPECT_EQ(second.status, 1);
    EXPECT_LT(start.Ms(), 5000);
    EXPECT_NE(second.err.find(peer->SlavePath()), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("in use by another program"), std::string::npos) << second.err;
    // --no-lock skips this tool's own locks only: the first tool's TIOCEXCL
    // still keeps out everyone but root.
    const ToolResult shared = RunTool({"cat", peer->Def("9600,N,8,1"), "--no-lock", "--timeout", "100"}, "", 10000);
    EXPECT_EQ(shared.status, geteuid() == 0 ? 0 : 1) << shared.err;
    first.CloseInput();
    EXPECT_EQ(first.Wait(10000), 0);
    // The lock goes with the tool.
    const ToolResult after = RunTool({"cat", peer->Def("9600,N,8,1"), "--timeout", "100"}, "again", 10000);
    EXPECT_EQ(after.status, 0) << after.err;
}

// Settings as the module reads them (':' or ',' between the fields), in
// the compact forms people write, and by options on top of DEF; speeds
// above the module's table run on the line as written. The line is put
// back as found afterwards, unless --no-reset.
TEST(ToolCatSerial, SettingsInEveryFormRunOnTheLine)
{
    struct Case {
        const char* settings;  // after DEF's ':', or none
        std::vector<std::string> more;
        speed_t speed;
        bool twoStop;
    };
    // Mark, space and one and a half stop bits are set as named, not run as
    // none and one (a pseudo-terminal keeps CSTOPB, not the parity).
    for (const Case& c : {Case{"9600:N:8:1", {}, B9600, false}, Case{"460800,N,8,2", {}, B460800, true},
                          Case{"921600:E:7:1", {}, B921600, false}, Case{"9600,M,5,1.5", {}, B9600, true},
                          Case{"19200,S,8,1", {}, B19200, false}, Case{"115200n82", {}, B115200, true},
                          Case{"57600 7E2", {}, B57600, true}, Case{nullptr, {"-b", "57600", "-s", "2"}, B57600, true},
                          Case{"9600,N,8,2", {"--baud=19200", "-s1", "-p", "even", "-d", "7"}, B19200, false},
                          Case{nullptr, {"4800", "8N2"}, B4800, true}}) {
        const std::string label = c.settings != nullptr ? c.settings : c.more[0] + " " + c.more[1];
        // The ARM emulator translates no termios2 and the old record up to
        // 460800 only: there the tool says it runs another rate (status 1).
        if (c.speed == B921600 && std::string(TQSER_TOOL_EMULATOR) != "")
            continue;
        auto peer = PtyPeer();
        ASSERT_TRUE(peer);
        const std::string def = c.settings != nullptr ? peer->SlavePath() + ":" + c.settings : peer->SlavePath();
        std::vector<std::string> args{"cat", def};
        args.insert(args.end(), c.more.begin(), c.more.end());
        args.insert(args.end(), {"--timeout", "300", "--no-reset"});
        const ToolResult r = RunTool(args, "abc", 30000);
        EXPECT_EQ(r.status, 0) << label << ": " << r.err;
        EXPECT_EQ(r.out, "ABC") << label;
        // With --no-reset the pseudo-terminal keeps what the tool set.
        const int fd = open(peer->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios tio;
        ASSERT_EQ(tcgetattr(fd, &tio), 0);
        close(fd);
        EXPECT_EQ(cfgetospeed(&tio), c.speed) << label;
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStop) << label;
    }
}

// Without --no-reset, cat leaves the line as it found it: its speed, its
// stop bits and its raw or cooked input.
TEST(ToolCatSerial, LineIsPutBackAsFound)
{
    auto peer = PtyPeer();
    ASSERT_TRUE(peer);
    const int fd = open(peer->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios found;
    ASSERT_EQ(tcgetattr(fd, &found), 0);
    cfsetspeed(&found, B1200);
    found.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &found), 0);
    const ToolResult r = RunTool({"cat", peer->SlavePath(), "-b", "115200", "-s", "2", "--timeout", "300"}, "abc", 30000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ABC");
    termios after;
    ASSERT_EQ(tcgetattr(fd, &after), 0);
    // Nor is the line left exclusive to a program that has gone (asked where
    // the kernel answers: an emulator may not pass the question on).
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0)
        EXPECT_EQ(exclusive, 0);
    close(fd);
    EXPECT_EQ(cfgetospeed(&after), B1200);
    EXPECT_EQ(after.c_cflag & CSTOPB, found.c_cflag & CSTOPB);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
}

// A path with ':' in its names, as /dev/serial/by-path has them: the
// settings begin after the longest prefix that exists, and, for a node
// not there, after the first ':' that no '/' or '-' follows.
TEST(ToolCatSerial, PathWithColonsNamesTheNode)
{
    auto peer = PtyPeer();
    ASSERT_TRUE(peer);
    const std::string dir = MakeTempDir("by-path");
    const std::string link = dir + "/pci-0000:00:14.0-usb-0:1:1.0-port0";
    ASSERT_EQ(symlink(peer->SlavePath().c_str(), link.c_str()), 0);
    for (const std::string& def : {link, link + ":19200", link + ":19200,N,8,1"}) {
        const ToolResult r = RunTool({"cat", def, "--timeout", "300"}, "abc", 30000);
        EXPECT_EQ(r.status, 0) << def << ": " << r.err;
        EXPECT_EQ(r.out, "ABC") << def;
    }
    unlink(link.c_str());
    const ToolResult missing = RunTool({"cat", link + ":19200", "--timeout", "100"}, "", 30000);
    EXPECT_EQ(missing.status, 1) << missing.err;
    EXPECT_NE(missing.err.find("cannot find the serial node '" + link + "'"), std::string::npos) << missing.err;
    RemoveTree(dir);
}

// A link that points at another node when the line comes back (a
// converter back as another ttyUSB) is followed there.
TEST(ToolCatSerial, ReconnectFollowsTheLinkToItsNewNode)
{
    auto first = PtyPeer();
    auto second = PtyPeer();
    ASSERT_TRUE(first && second);
    const std::string dir = MakeTempDir("cat-follow");
    ASSERT_FALSE(dir.empty());
    const std::string link = dir + "/usb-Maker_Converter-if00-port0";
    ASSERT_EQ(symlink(first->SlavePath().c_str(), link.c_str()), 0);
    ToolProcess tool;
    ASSERT_TRUE(StartCat(tool, {"cat", link + ":115200,N,8,1", "--reconnect"}));
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(second->SlavePath().c_str(), link.c_str()), 0);
    first->HangUp();
    ASSERT_TRUE(tool.WaitErr("is back", 10000)) << tool.Err();
    EXPECT_NE(tool.Err().find(second->SlavePath() + " is back"), std::string::npos) << tool.Err();
    ASSERT_TRUE(tool.Write("moved"));
    EXPECT_TRUE(tool.WaitOut("PINGMOVED", 10000)) << tool.Out();
    EXPECT_EQ(second->Received(), "moved");
    tool.Signal(SIGTERM);
    EXPECT_EQ(tool.Wait(10000), 128 + SIGTERM);
    RemoveTree(dir);
}

// A pseudo-terminal never comes back: its number goes to the next one
// opened, which --reconnect must not take for the line. Named by itself
// (its name, its path) it is refused at once; a link to it is followed
// (above).
TEST(ToolCatSerial, ReconnectRefusesAPseudoTerminalNamedByItself)
{
    auto peer = PtyPeer();
    ASSERT_TRUE(peer);
    const std::string dir = MakeTempDir("cat-pts");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(symlink("/dev/pts", (dir + "/pts").c_str()), 0);
    const std::string number = peer->SlavePath().substr(peer->SlavePath().rfind('/'));
    for (const std::string& def : {peer->Def("9600,N,8,1"), peer->SlavePath(), dir + "/pts" + number + ":9600"}) {
        for (const std::vector<std::string>& command : {std::vector<std::string>{"cat"},
                                                        {"term"}, {"bridge", "--listen", "127.0.0.1:1"}}) {
            std::vector<std::string> args = command;
            args.insert(args.end(), {def, "--reconnect"});
            const ToolResult r = RunTool(args, "", 10000);
            EXPECT_EQ(r.status, 2) << def << ": " << r.err;
            EXPECT_NE(r.err.find(peer->SlavePath() + ": a pseudo-terminal never comes back"), std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(peer->Received(), "");
    RemoveTree(dir);
}

// A refused second tool leaves the holder's line as it was: its speed, and
// the bytes queued on it that the far end has not read yet.
TEST(ToolCatSerial, RefusedToolLeavesTheHeldLineAlone)
{
    PtyLine line;
    ASSERT_TRUE(line.Ok()) << line.Error();
    ToolProcess holder;
    ASSERT_TRUE(holder.Start({"cat", line.Def("230400,N,8,1")}));
    ASSERT_TRUE(holder.Write("queued"));
    for (int i = 0; i < 500 && line.MasterPending(0) < 6; ++i)
        usleep(10000);
    ASSERT_EQ(line.MasterPending(0), 6);
    const ToolResult second = RunTool({"cat", line.Def("1200,E,7,1")}, "", 10000);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("in use by another program"), std::string::npos) << second.err;
    const termios attrs = line.Attrs();
    EXPECT_EQ(cfgetospeed(&attrs), B230400);
    EXPECT_EQ(line.ReadMaster(6, 2000), "queued");
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(10000), 0) << holder.Err();
}

struct OpenFailure {
    std::vector<std::string> args;
    const char* said;
};

class ToolCatOpenFailure : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(ToolCatOpenFailure, SaysWhatWasOpenedAndWhy)
{
    std::vector<std::string> args = {"cat"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    args.insert(args.end(), {"--timeout", "100"});
    const ToolResult r = RunTool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(GetParam().said), std::string::npos) << r.err;
    // Never a node the module made up of its default name.
    EXPECT_EQ(r.err.find("/dev/COM"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// The node is the one the module opens, also for a port of 10 and more; a
// definition that names none is quoted as typed.
INSTANTIATE_TEST_SUITE_P(
    Nodes, ToolCatOpenFailure,
    ::testing::Values(OpenFailure{{"ttyNOPE7:9600,N,8,1"},
                                  "cannot open serial device /dev/ttyNOPE7 (no such node) for definition "
                                  "'ttyNOPE7:9600,N,8,1'"},
                      OpenFailure{{"ttyUSB7"}, "cannot open serial device /dev/ttyUSB7 ("},
                      OpenFailure{{"--type", "com", "ttyS:9600"},
                                  "cannot open serial device 'ttyS:9600': it names no node (NAME and its port digit"},
                      OpenFailure{{"--type", "0", "nonode"}, "cannot open serial device 'nonode': it names no node"}));

// With --reconnect a line lost after the end of input is waited for as
// long as the idle time, then the command ends as a lost line ends it;
// one lost while input is open is waited for as before, and one that
// comes back in time goes on to an orderly end.
TEST(ToolCatSerial, ReconnectAfterTheEndOfInputWaitsForTheIdleTime)
{
    struct Case {
        bool inputOpen;
        bool comesBack;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(std::string(c.inputOpen ? "input open" : "input ended") +
                     (c.comesBack ? ", back" : ""));
        auto first = PtyPeer();
        auto second = PtyPeer();
        ASSERT_TRUE(first && second);
        const std::string dir = MakeTempDir("cat-giveup");
        ASSERT_FALSE(dir.empty());
        const std::string link = dir + "/line";
        ASSERT_EQ(symlink(first->SlavePath().c_str(), link.c_str()), 0);
        ToolProcess tool;
        ASSERT_TRUE(StartCat(tool, {"cat", link + ":9600", "--reconnect", "--timeout", "1500"}));
        if (!c.inputOpen)
            tool.CloseInput();
        if (c.comesBack) {
            ASSERT_EQ(unlink(link.c_str()), 0);
            ASSERT_EQ(symlink(second->SlavePath().c_str(), link.c_str()), 0);
        }
        const Stopwatch lost;
        first->HangUp();
        ASSERT_TRUE(tool.WaitErr("waiting for", 5000)) << tool.Err();
        if (c.comesBack) {
            EXPECT_TRUE(tool.WaitErr(" is back", 5000)) << tool.Err();
            EXPECT_EQ(tool.Wait(10000), 0) << tool.Err();
        } else if (c.inputOpen) {
            EXPECT_FALSE(tool.WaitErr("did not come back", 3000)) << tool.Err();
            tool.Signal(SIGTERM);
            EXPECT_EQ(tool.Wait(10000), 128 + SIGTERM) << tool.Err();
        } else {
            EXPECT_EQ(tool.Wait(10000), 1) << tool.Err();
            EXPECT_GE(lost.Ms(), 1400);
            EXPECT_LT(lost.Ms(), 6000);
            EXPECT_NE(tool.Err().find("did not come back within 1500 ms"), std::string::npos)
                << tool.Err();
        }
        if (c.comesBack)
            EXPECT_EQ(tool.Err().find("did not come back"), std::string::npos) << tool.Err();
        RemoveTree(dir);
    }
}

// A cat that ends in order with --reconnect waited for no lost line: it
// never says one did not come back, even with no idle time at all.
TEST(ToolCatSerial, OrderlyEndWithReconnectGivesUpOnNothing)
{
    auto peer = PtyPeer();
    ASSERT_TRUE(peer);
    const std::string dir = MakeTempDir("cat-orderly");
    ASSERT_FALSE(dir.empty());
    const std::string link = dir + "/line";
    ASSERT_EQ(symlink(peer->SlavePath().c_str(), link.c_str()), 0);
    const ToolResult r = RunTool({"cat", link + ":9600", "--reconnect", "--timeout", "0"}, "x", 10000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("did not come back"), std::string::npos) << r.err;
    RemoveTree(dir);
}

}  // namespace
