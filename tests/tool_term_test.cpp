// tqser term with a pseudo-terminal as its controlling terminal: the test
// types on the terminal's master and reads what the tool shows there.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <memory>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "EchoPeer.h"
#include "BytePattern.h"
#include "PtyLine.h"
#include "PtyPair.h"
#include "tool_run.h"

namespace {

// A user's terminal in its usual cooked state, and the line behind it.
class ToolTerm : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_terminal.Ok()) << m_terminal.Error();
        termios tio;
        ASSERT_EQ(tcgetattr(m_terminal.Slave(), &tio), 0);
        tio.c_iflag |= ICRNL | IXON;
        tio.c_oflag |= OPOST | ONLCR;
        tio.c_lflag |= ICANON | ECHO | ISIG;
        ASSERT_EQ(tcsetattr(m_terminal.Slave(), TCSANOW, &tio), 0);
        m_cooked = tio;
        std::string error;
        m_line = kit::EchoPeer::Pty(&error, UpperCase());
        ASSERT_TRUE(m_line) << error;
    }

    bool Start(std::vector<std::string> extra = {}) { return StartIn(m_tool, std::move(extra)); }
    bool StartIn(ToolProcess& tool, std::vector<std::string> extra)
    {
        std::vector<std::string> args = {"term", m_line->Def("115200,N,8,1")};
        args.insert(args.end(), extra.begin(), extra.end());
        return tool.Start(args, m_terminal.SlavePath()) && tool.WaitErr("connected to", 10000);
    }
    void Type(const std::string& keys)
    {
        ASSERT_EQ(write(m_terminal.Master(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // What the terminal shows, until `needle` appears or the time is up.
    bool Shows(const std::string& needle, int timeoutMs = 5000)
    {
        char buf[512];
        for (int waited = 0; m_shown.find(needle) == std::string::npos && waited < timeoutMs; waited += 10) {
            pollfd pfd = {m_terminal.Master(), POLLIN, 0};
            if (poll(&pfd, 1, 10) > 0) {
                const ssize_t n = read(m_terminal.Master(), buf, sizeof buf);
                if (n > 0)
                    m_shown.append(buf, static_cast<std::size_t>(n));
            }
        }
        return m_shown.find(needle) != std::string::npos;
    }
    void ExpectRestored()
    {
        termios now;
        ASSERT_EQ(tcgetattr(m_terminal.Slave(), &now), 0);
        EXPECT_EQ(now.c_lflag, m_cooked.c_lflag);
        EXPECT_EQ(now.c_iflag, m_cooked.c_iflag);
        EXPECT_EQ(now.c_oflag, m_cooked.c_oflag);
    }

    kit::PtyPair m_terminal;
    termios m_cooked{};
    std::unique_ptr<kit::EchoPeer> m_line;
    ToolProcess m_tool;
    std::string m_shown;
};

TEST_F(ToolTerm, KeysGoAsTypedRepliesShowAndQuitRestoresTheTerminal)
{
    ASSERT_TRUE(Start());
    // Raw: ^C and ^S are keys for the device, not signals or flow control.
    Type(std::string("hi\x03\x13"));
    EXPECT_TRUE(Shows("HI\x03\x13"));
    EXPECT_EQ(m_line->Received(), "hi\x03\x13");
    Type("\x14?");
    EXPECT_TRUE(m_tool.WaitErr("term: keys after Ctrl-T", 5000)) << m_tool.Err();
    // A pseudo-terminal has no modem lines; the break goes out (and is lost).
    Type("\x14" "d" "\x14" "b");
    EXPECT_TRUE(m_tool.WaitErr("no DTR on this line", 5000)) << m_tool.Err();
    EXPECT_TRUE(m_tool.WaitErr("break sent", 5000)) << m_tool.Err();
    // Ctrl-T twice sends one Ctrl-T.
    Type("\x14\x14");
    EXPECT_TRUE(Shows("\x14"));
    Type("\x14q");
    EXPECT_EQ(m_tool.Wait(10000), 0) << m_tool.Err();
    ExpectRestored();
}

TEST_F(ToolTerm, MapAndEcho)
{
    ASSERT_TRUE(Start({"--map", "crlf,crnl", "--echo"}));
    Type("ok\r");
    EXPECT_TRUE(Shows("ok"));
    for (int i = 0; i < 500 && m_line->Received().size() < 4; ++i)
        usleep(10000);
    EXPECT_EQ(m_line->Received(), "ok\r\n");
    Type("\x14q");
    EXPECT_EQ(m_tool.Wait(10000), 0);
}

// The tool's own lines start on a line of their own, after what the
// terminal showed last.
TEST_F(ToolTerm, StatusLinesStartOnAFreshLine)
{
    ASSERT_TRUE(Start({"--echo"}));
    Type("abc");
    EXPECT_TRUE(Shows("abcABC"));
    Type("\x14?");
    EXPECT_TRUE(m_tool.WaitErr("keys after Ctrl-T", 5000)) << m_tool.Err();
    EXPECT_TRUE(Shows("abcABC\r\n")) << m_shown;
    Type("\x14q");
    EXPECT_EQ(m_tool.Wait(10000), 0);
}

// A terminal whose output is stopped (Ctrl-S at the user's end, here
// tcflow) takes nothing: the tool writes it only when poll says it takes
// bytes, so it still reads keys, sends them to the line while the answers
// wait, and ends on Ctrl-T q or a signal within a bound.
TEST_F(ToolTerm, StoppedTerminalStillTakesKeysAndTheEnd)
{
    struct Case {
        const char* end;
        int status;
    };
    for (const Case c : {Case{"Ctrl-T q", 0}, Case{"SIGTERM", 128 + SIGTERM}}) {
        SCOPED_TRACE(c.end);
        ToolProcess tool;
        ASSERT_TRUE(StartIn(tool, {}));
        ASSERT_EQ(tcflow(m_terminal.Slave(), TCOOFF), 0);
        std::string sent = m_line->Received();
        for (const std::string keys : {"abc", "def"}) {
            Type(keys);
            sent += keys;
            for (int i = 0; i < 500 && m_line->Received().size() < sent.size(); ++i)
                usleep(10000);
        }
        EXPECT_EQ(m_line->Received(), sent) << "keys typed while the answers wait for the terminal";
        if (c.status == 0)
            Type("\x14q");
        else
            tool.Signal(SIGTERM);
        EXPECT_EQ(tool.Wait(10000), c.status) << tool.Err();
        ASSERT_EQ(tcflow(m_terminal.Slave(), TCOON), 0);
        ExpectRestored();
    }
}

// A device that refuses every write ends the terminal with status 1.
TEST_F(ToolTerm, WriteThatKeepsFailingEndsWithStatus1)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    ASSERT_TRUE(m_tool.Start({"term", "b:7300"}, m_terminal.SlavePath(), true));
    ASSERT_TRUE(m_tool.WaitErr("connected to", 10000)) << m_tool.Err();
    Type("x");
    EXPECT_EQ(m_tool.Wait(10000), 1) << m_tool.Err();
    EXPECT_NE(m_tool.Err().find("write to UDP broadcast"), std::string::npos) << m_tool.Err();
    ExpectRestored();
}

// Input that is not a terminal (a script's pipe): every byte reaches the
// line after the input has ended, however much the line still had to take.
TEST(ToolTermPiped, EveryByteReachesTheLineAfterTheEndOfInput)
{
    PtyLine line;
    ASSERT_TRUE(line.Ok()) << line.Error();
    // No Ctrl-T among them: that would be the escape key.
    std::string input = BytePattern(1 << 20, 13);
    for (char& c : input)
        c = static_cast<char>('A' + static_cast<unsigned char>(c) % 26);
    std::string got;
    std::thread reader([&] { got = line.ReadMaster(input.size(), 60000); });
    const ToolResult r = RunTool({"term", line.Def("230400,N,8,1")}, input, 60000);
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(got == input) << got.size() << " of " << input.size() << " bytes";
}

TEST_F(ToolTerm, SignalRestoresTheTerminal)
{
    ASSERT_TRUE(Start());
    m_tool.Signal(SIGTERM);
    EXPECT_EQ(m_tool.Wait(10000), 128 + SIGTERM) << m_tool.Err();
    ExpectRestored();
}

TEST_F(ToolTerm, DeadLineEndsWithStatus1AndRestoresTheTerminal)
{
    ASSERT_TRUE(Start());
    m_line->HangUp();
    EXPECT_EQ(m_tool.Wait(10000), 1) << m_tool.Err();
    EXPECT_NE(m_tool.Err().find("failed or hung up"), std::string::npos) << m_tool.Err();
    ExpectRestored();
}

// The line's speed and stop bits as its node shows them now.
struct LineNow {
    speed_t speed = 0;
    bool twoStop = false;
};
LineNow ReadLine(const std::string& node)
{
    LineNow now;
    const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio;
    if (fd >= 0 && tcgetattr(fd, &tio) == 0) {
        now.speed = cfgetospeed(&tio);
        now.twoStop = (tio.c_cflag & CSTOPB) != 0;
    }
    if (fd >= 0)
        close(fd);
    return now;
}

// The banner says what the line runs; the keys after Ctrl-T change it on
// the open line, each change read back; Ctrl-T q puts the line back as it
// was found, Ctrl-T Ctrl-Q leaves it as it runs.
TEST_F(ToolTerm, KeysChangeTheLineAndTheEndPutsItBack)
{
    const LineNow found = ReadLine(m_line->SlavePath());
    for (const bool keep : {false, true}) {
        ToolProcess tool;
        ASSERT_TRUE(StartIn(tool, {}));
        EXPECT_NE(tool.Err().find("running 115200,N,8,1, no flow control"), std::string::npos) << tool.Err();
        Type("\x14\x15");
        EXPECT_TRUE(tool.WaitErr("runs 230400,N,8,1", 5000)) << tool.Err();
        EXPECT_EQ(ReadLine(m_line->SlavePath()).speed, static_cast<speed_t>(B230400));
        Type("\x14\x02" "960\x7f" "00\r");
        EXPECT_TRUE(tool.WaitErr("runs 9600,N,8,1", 5000)) << tool.Err();
        Type("\x14\x0a" "\x14\x19" "\x14v");
        EXPECT_TRUE(tool.WaitErr("runs 9600,E,8,2", 5000)) << tool.Err();
        const LineNow changed = ReadLine(m_line->SlavePath());
        EXPECT_EQ(changed.speed, static_cast<speed_t>(B9600));
        EXPECT_TRUE(changed.twoStop);
        // A pseudo-terminal has no DTR to pulse.
        Type("\x14p");
        EXPECT_TRUE(tool.WaitErr("no DTR on this line", 5000)) << tool.Err();
        Type(keep ? "\x14\x11" : "\x14q");
        EXPECT_EQ(tool.Wait(10000), 0) << tool.Err();
        const LineNow after = ReadLine(m_line->SlavePath());
        EXPECT_EQ(after.speed, keep ? static_cast<speed_t>(B9600) : found.speed) << keep;
        EXPECT_EQ(after.twoStop, keep || found.twoStop) << keep;
    }
}

// Ctrl-D steps down from a speed of the table, Ctrl-I goes from 8 data bits
// round to 5, and Ctrl-H erases at a prompt as DEL does.
TEST_F(ToolTerm, KeysStepDownWrapTheBitsAndEraseAtThePrompt)
{
    ASSERT_TRUE(Start());
    Type("\x14\x04");
    EXPECT_TRUE(m_tool.WaitErr("runs 57600,N,8,1", 5000)) << m_tool.Err();
    Type("\x14\x09");
    EXPECT_TRUE(m_tool.WaitErr("runs 57600,N,5,1", 5000)) << m_tool.Err();
    Type("\x14\x02" "5\x08" "19200\r");
    EXPECT_TRUE(m_tool.WaitErr("runs 19200,N,5,1", 5000)) << m_tool.Err();
    Type("\x14q");
    EXPECT_EQ(m_tool.Wait(10000), 0) << m_tool.Err();
}

// --hex shows what is typed as well as what comes, each marked.
TEST_F(ToolTerm, HexShowsBothDirections)
{
    ASSERT_TRUE(Start({"--hex"}));
    Type("ab");
    EXPECT_TRUE(Shows("> 00000000  61 62")) << m_shown;
    EXPECT_TRUE(Shows("< 00000000  41 42")) << m_shown;
    Type("\x14q");
    EXPECT_EQ(m_tool.Wait(10000), 0) << m_tool.Err();
}

// Ctrl-T Ctrl-S runs --send-cmd with the file named at the prompt as one
// argument (no shell), on the line; --log-both records both directions.
TEST_F(ToolTerm, SendFileThroughAProgramAndLogBothDirections)
{
    const std::string dir = MakeTempDir("term");
    const std::string sender = dir + "/send";
    {
        std::ofstream script(sender);
        script << "#!/bin/sh\nprintf 'from %s' \"$1\"\n";
    }
    ASSERT_EQ(chmod(sender.c_str(), 0755), 0);
    const std::string log = dir + "/line.log";
    ASSERT_TRUE(Start({"--send-cmd", sender, "--log", log, "--log-both"}));
    Type("hi");
    EXPECT_TRUE(Shows("HI"));
    Type("\x14\x13" "a b;c\r");
    EXPECT_TRUE(m_tool.WaitErr("ended with status 0", 5000)) << m_tool.Err();
    for (int i = 0; i < 500 && m_line->Received().size() < 14; ++i)
        usleep(10000);
    EXPECT_EQ(m_line->Received(), "hifrom a b;c");
    EXPECT_TRUE(Shows("FROM A B;C"));
    Type("\x14q");
    EXPECT_EQ(m_tool.Wait(10000), 0) << m_tool.Err();
    std::ifstream in(log);
    const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(logged.find("> hi"), std::string::npos) << logged;
    EXPECT_NE(logged.find("< HI"), std::string::npos) << logged;
    RemoveTree(dir);
}

// The module's diagnostic lines of a network device stay off the screen
// unless --verbose.
TEST_F(ToolTerm, ModuleLinesOnlyWithVerbose)
{
    std::string error;
    auto tcp = kit::EchoPeer::Tcp(&error, UpperCase());
    ASSERT_TRUE(tcp) << error;
    for (const bool verbose : {false, true}) {
        std::vector<std::string> args{"term", tcp->Def()};
        if (verbose)
            args.push_back("--verbose");
        ToolProcess tool;
        ASSERT_TRUE(tool.Start(args, m_terminal.SlavePath()));
        ASSERT_TRUE(tool.WaitErr("connected to", 10000)) << tool.Err();
        m_shown.clear();
        Type("ab");
        EXPECT_TRUE(Shows("AB"));
        Type("\x14q");
        EXPECT_EQ(tool.Wait(10000), 0) << tool.Err();
        Shows("CSerNet", 200);
        const bool seen = m_shown.find("CSerNet") != std::string::npos || tool.Err().find("CSerNet") != std::string::npos;
        EXPECT_EQ(seen, verbose) << tool.Err() << m_shown;
    }
}

}  // namespace
