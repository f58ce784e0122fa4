// The tool's commands that open nothing: info, id, ports, help and the
// handling of bad arguments.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "LoopbackPeer.h"
#include "PtyPair.h"
#include "ResolverFiles.h"
#include "tool_run.h"

namespace {

// Runs the tool as a separate process through RunTool or ToolProcess and judges it from outside,
// by exit status, standard output and standard error. The statuses follow one scheme: 0 for
// success, 1 for a module or device that fails, 2 for arguments refused beforehand. Table output
// goes through LinesWith to pick rows and often through Squeeze to even out padding before it is
// compared with literal text. Hardware is replaced by a temporary tree for ports and by pty and
// loopback peers for id, cat and bridge, so the expected values don't depend on the machine's
// devices.
TEST(ToolInfo, ReportsTheModuleThroughItsEntryPoints)
{
    const ToolResult r = RunTool({"info"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("type:    0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("version: 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("note:    tqSer.so for ISerBase, support COM, DIO, Net and USB\n"), std::string::npos);
    // The newline matters: in the note line "tqSer.so" is followed by a space, so only a line that
    // ends in the module's file name can satisfy this.
    EXPECT_NE(r.out.find("tqSer.so\n"), std::string::npos) << "the module loaded from beside the tool";
}

TEST(ToolInfo, ModuleThatDoesNotLoadIsNamed)
{
    // The option stands before the command, as it belongs to the tool as a whole. A module that
    // can't be loaded is a failure at run time, hence status 1 and not the 2 of a bad argument,
    // and nothing may reach standard output.
    const ToolResult r = RunTool({"--module", "/nonexistent/dir/tqSer.so", "info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/nonexistent/dir/tqSer.so"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// Table columns are padded to their widest cell; this keeps gaps of two.
std::string Squeeze(const std::string& line)
{
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Only a space followed by another space starts a run, so the single space inside a cell
        // such as "serial USB" survives. "ttyS1     serial" becomes "ttyS1  serial": two spaces
        // are written, the inner loop stops on the last space of the run, and the outer increment
        // steps past it. The bound is tested before each look ahead, so a run at the end of the
        // line is handled too.
        if (line[i] == ' ' && i + 1 < line.size() && line[i + 1] == ' ') {
            out += "  ";
            while (i + 1 < line.size() && line[i + 1] == ' ')
                ++i;
        } else {
            out += line[i];
        }
    }
    return out;
}

struct IdCase {
    std::vector<std::string> args;  // after "id"
    const char* row;                // DEFINITION  CLASS  TYPE  DECIMAL  NOTE  RUNS
};

class ToolId : public ::testing::TestWithParam<IdCase> {};

TEST_P(ToolId, RowShowsClassIdentifierAndNote)
{
    std::vector<std::string> args = {"id"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const ToolResult r = RunTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The identifier is printed in hexadecimal, so "0x" picks out the data rows and leaves the
    // heading behind. Exactly one row is required before rows[0] is read.
    const std::vector<std::string> rows = LinesWith(r.out, "0x");
    ASSERT_EQ(rows.size(), 1u) << r.out;
    EXPECT_EQ(Squeeze(rows[0]), GetParam().row);
}

INSTANTIATE_TEST_SUITE_P(
    Definitions, ToolId,
    ::testing::Values(
        IdCase{{"ttyS1:9600,N,8,1"},
               "ttyS1:9600,N,8,1  serial  0x00100001  1048577  ttyS1:9600,n,8,1  9600 8N1"},
        IdCase{{"ttyUSB0:115200,N,8,1"},
               "ttyUSB0:115200,N,8,1  serial USB  0x00120000  1179648  ttyUSB0:115200,n,8,1  "
               "115200 8N1"},
        IdCase{{"esl2:9600"},
               "esl2:9600  serial RS-485  0x00110002  1114114  esl2:9600,n,8,1.5  9600 8N1"},
        // A bare node name is the node with the usual settings.
        IdCase{{"ttyS1"}, "ttyS1  serial  0x00100001  1048577  ttyS1:9600,n,8,1  9600 8N1"},
        IdCase{{"/dev/ttyUSB0:115200"},
               "/dev/ttyUSB0:115200  serial USB  0x00120000  1179648  ttyUSB0:115200,n,8,1.5  "
               "115200 8N1"},
        IdCase{{"192.168.1.200:20600"},
               "192.168.1.200:20600  network TCP client  0xC8205078  -937406344  NET 20600 "
               "192.168.1.200:20600  -"},
        IdCase{{"u10.0.0.20:6000"},
               "u10.0.0.20:6000  network UDP unicast  0x14201770  337647472  NET 6000 "
               "u10.0.0.20:6000  -"},
        IdCase{{"b:7000"},
               "b:7000  network UDP broadcast  0x00201B58  2104152  NET 7000 b:7000  -"},
        // A leading digit reads as a network host unless a type says otherwise.
        IdCase{{"--type", "com", "1:9600"},
               "1:9600  serial  0x00100001  1048577  1:9600,n,8,1.5  9600 8N1"},
        IdCase{
            {"--type=2097152", "10.0.0.7"},
            "10.0.0.7  network TCP client  0x07205078  119558264  NET 20600 10.0.0.7:20600  -"}));

// The note keeps the codes the device holds; RUNS is what the line is set
// to, which differs where the module reads a field it cannot run.
TEST(ToolIdTable, RunsShowsTheFramingTheLineIsSetTo)
{
    const struct {
        const char* def;
        const char* tail;  // NOTE  RUNS
    } cases[] = {
        {"ttyS1:9600,E,7,2", "ttyS1:9600,e,7,2  9600 7E2"},
        {"ttyS1:4800:s:5:2", "ttyS1:4800,s,5,2  4800 5S2"},
        {"ttyS1:19200,o,8,1.5", "ttyS1:19200,O,8,1.5  19200 8O1.5"},
        // No stop field, or one that does not read: the code of 1.5, one run.
        {"ttyS1:9600,m", "ttyS1:9600,m,8,1.5  9600 8M1"},
        {"ttyS1:9600,N,8,x", "ttyS1:9600,n,8,1.5  9600 8N1"},
        {"ttyS1:9600,N,9,1", "ttyS1:9600,n,9,1  9600 8N1"},
        {"ttyS1:0", "ttyS1:0,n,8,1.5  115200 8N1"},
    };
    std::vector<std::string> args = {"id"};
    for (const auto& c : cases)
        args.push_back(c.def);
    const ToolResult r = RunTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& c : cases) {
        std::string row;
        for (const std::string& line : LinesWith(r.out, c.def))
            if (line.rfind(std::string(c.def) + " ", 0) == 0)
                row = Squeeze(line);
        const std::string tail = std::string("  ") + c.tail;
        ASSERT_GE(row.size(), tail.size()) << c.def << "\n" << r.out;
        EXPECT_EQ(row.substr(row.size() - tail.size()), tail) << c.def;
    }
}

TEST(ToolIdTable, DigitalIoDeviceByType)
{
    // With the type given outright, the definition's text need not look like any device, so
    // "anything" is accepted. The identifier is the type plus one: 0x800000 + 1 = 8388609.
    const ToolResult r = RunTool({"id", "--type", "0x800000", "anything"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> rows = LinesWith(r.out, "0x");
    ASSERT_EQ(rows.size(), 1u) << r.out;
    // Searching backwards from position 0 can match only at position 0, which makes this a test
    // for a prefix. The note column after it is left open.
    EXPECT_EQ(Squeeze(rows[0]).rfind("anything  digital I/O  0x00800001  8388609", 0), 0u) << rows[0];
}

TEST(ToolIdTable, DefinitionsOfOneDeviceAreFlaggedAndNotesStayTheirOwn)
{
    // ttyS12 and ttyS2 both come out as 0x00100002, since just the last digit of 12 shows in the
    // identifier, while ttyS3 gets one of its own. The clash is reported as a remark and leaves
    // the status at 0. The ",n,8,1.5" endings searched for below occur in the notes but not in the
    // definitions as typed, so each matches one row.
    const ToolResult r = RunTool({"id", "ttyS12:9600", "ttyS2:4800", "ttyS3:9600"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each definition is judged by a fresh manager: its own note, not the first device's.
    EXPECT_EQ(LinesWith(r.out, "ttyS12:9600,n,8,1.5").size(), 1u) << r.out;
    EXPECT_EQ(LinesWith(r.out, "ttyS2:4800,n,8,1.5").size(), 1u) << r.out;
    const std::vector<std::string> shared = LinesWith(r.out, "same identifier");
    ASSERT_EQ(shared.size(), 1u) << r.out;
    EXPECT_NE(shared[0].find("0x00100002: ttyS12:9600, ttyS2:4800"), std::string::npos) << shared[0];
}

// A path is followed as cat follows it, not read as the module's default
// name with the port 115200.
TEST(ToolIdTable, PathToANodeIsResolved)
{
    const std::string dir = MakeTempDir("id-link");
    ASSERT_FALSE(dir.empty());
    // The pty has to stay open while the tool runs, because the link points at its slave node and
    // that node goes away with the master side.
    kit::PtyPair pty;
    ASSERT_TRUE(pty.Ok()) << pty.Error();
    const std::string link = dir + "/ttyLINK";
    ASSERT_EQ(symlink(pty.SlavePath().c_str(), link.c_str()), 0);
    const ToolResult r = RunTool({"id", link + ":115200"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("COM115200"), std::string::npos) << r.out;
    // Dropping five characters removes "/dev/", so a slave at "/dev/pts/3" is expected as
    // "pts/3:115200": the link's target, not the link's own name.
    EXPECT_NE(r.out.find(pty.SlavePath().substr(5) + ":115200"), std::string::npos) << r.out;
    RemoveTree(dir);
}

TEST(ToolIdTable, ClassThatMakesNoDeviceFails)
{
    // The type itself is understood, so this is no argument error. The refusal appears as a line
    // on standard output, with the type in hexadecimal, and the status becomes 1.
    const ToolResult r = RunTool({"id", "--type", "usb", "ttyS1:9600"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(LinesWith(r.out, "no device for type 0x00400000").size(), 1u) << r.out;
}

// A private /dev of nodes (symbolic links to /dev/null are character
// devices, a regular file is not) and a private sysfs: a USB converter
// behind ttyUSB1, a ttyS port without a UART behind ttyS5, and ttyS0 a
// UART below the serial core's port and ctrl devices, as newer kernels
// have it.
class ToolPorts : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = MakeTempDir("ports");
        ASSERT_FALSE(m_root.empty());
        m_dev = m_root + "/dev";
        m_sys = m_root + "/sys";
        const std::string usb = m_sys + "/devices/usb1/1-1";
        const std::string iface = usb + "/1-1:1.0/ttyUSB1";
        const std::string uart = m_sys + "/devices/platform/serial8250";
        for (const std::string& dir :
             {m_dev, m_dev + "/serial", m_dev + "/serial/by-id", m_sys, m_sys + "/class",
              m_sys + "/class/tty", m_sys + "/class/tty/ttyUSB1", m_sys + "/class/tty/ttyS5",
              m_sys + "/class/tty/ttyS0", m_sys + "/devices", m_sys + "/devices/usb1", usb,
              usb + "/1-1:1.0", iface, m_sys + "/devices/platform", uart, uart + "/serial8250:0",
              uart + "/serial8250:0/serial8250:0.0"})
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
        for (const char* name : {"ttyS0", "ttyS12", "ttyS2", "ttyS5", "ttyUSB1", "ttyACM0", "ttyXRUSB3", "RS4850",
                                 "RS4851", "ttyS123456789012345678901234567890", "tty1", "ttyp0", "console"})
            ASSERT_EQ(symlink("/dev/null", (m_dev + "/" + name).c_str()), 0);
        Write(m_dev + "/ttyS7", "");
        ASSERT_EQ(symlink(iface.c_str(), (m_sys + "/class/tty/ttyUSB1/device").c_str()), 0);
        Link("../../../../../bus/usb-serial/drivers/ftdi_sio", iface + "/driver");
        const std::string port = uart + "/serial8250:0/serial8250:0.0";
        Link(port, m_sys + "/class/tty/ttyS0/device");
        Link("../../../../../bus/serial-base/drivers/port", port + "/driver");
        Link("../../../../bus/serial-base/drivers/ctrl", uart + "/serial8250:0/driver");
        Link("../../../bus/platform/drivers/serial8250", uart + "/driver");
        Write(usb + "/idVendor", "0403\n");
        Write(usb + "/idProduct", "6001\n");
        Write(usb + "/serial", "A10K3J8Q\n");
        Write(usb + "/product", "FT232R USB UART\n");
        Write(m_sys + "/class/tty/ttyS5/type", "0\n");
        ASSERT_EQ(symlink("../../ttyUSB1", (m_dev + "/serial/by-id/usb-FTDI_FT232R_A10K3J8Q-if00-port0").c_str()), 0);
    }
    void TearDown() override { RemoveTree(m_root); }

    static void Link(const std::string& target, const std::string& path)
    {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    }

    // The assertion needs a function returning void, and leaves only this function: a failed open
    // is recorded while SetUp carries on to its next step.
    static void Write(const std::string& path, const std::string& text)
    {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }

    // Both trees lie under m_root, so removing that one directory clears everything the fixture
    // made.
    std::string m_root, m_dev, m_sys;
};

TEST_F(ToolPorts, ListsSerialNodesInOrderWithClassIdentifierAndUsbDetails)
{
    const ToolResult r = RunTool({"ports", "--dev", m_dev, "--sys", m_sys});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> rows = LinesWith(r.out, m_dev + "/");
    const std::string none = "  -  -  -  -  -  -";
    const std::vector<std::string> want = {
        "RS4850  serial RS-485  RS4850:9600,N,8,1  0x00110000  1114112" + none,
        "RS4851  serial RS-485  RS4851:9600,N,8,1  0x00110001  1114113" + none,
        "ttyACM0  serial USB  ttyACM0:9600,N,8,1  0x00120000  1179648" + none,
        "ttyS0  serial  ttyS0:9600,N,8,1  0x00100000  1048576  -  -  -  -  serial8250  -",
        "ttyS2  serial  ttyS2:9600,N,8,1  0x00100002  1048578" + none,
        "ttyS12  serial  ttyS12:9600,N,8,1  0x00100002  1048578" + none,
        "ttyUSB1  serial USB  ttyUSB1:9600,N,8,1  0x00120001  1179649  0403:6001  A10K3J8Q  FT232R USB UART  "
        "usb-FTDI_FT232R_A10K3J8Q-if00-port0  ftdi_sio  -",
        "ttyXRUSB3  serial RS-485  ttyXRUSB3:9600,N,8,1  0x00110003  1114115" + none};
    std::vector<std::string> listed;
    for (const std::string& row : rows)
        if (row.find("ttyS1234567890") == std::string::npos)
            listed.push_back(Squeeze(row));
    ASSERT_EQ(listed.size(), want.size()) << r.out;
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(listed[i], m_dev + "/" + want[i]);
    // A name with more digits than any number holds is listed, not fatal.
    EXPECT_EQ(LinesWith(r.out, m_dev + "/ttyS123456789012345678901234567890").size(), 1u) << r.out;
    EXPECT_EQ(LinesWith(r.out, "same identifier 0x00100002: ttyS2, ttyS12").size(), 1u) << r.out;
}

// Links to pseudo-terminals (what bridge --pty makes) are listed by their
// own name with the definition their path makes; a line another program
// holds says how, whichever of the two it used.
TEST_F(ToolPorts, PseudoTerminalLinksAndWhoHoldsThem)
{
    kit::PtyPair free, locked, exclusive;
    for (const kit::PtyPair* pty : {&free, &locked, &exclusive})
        ASSERT_TRUE(pty->Ok()) << pty->Error();
    ASSERT_EQ(flock(locked.Slave(), LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(ioctl(exclusive.Slave(), TIOCEXCL), 0);
    const struct {
        const char* link;
        const kit::PtyPair& pty;
        const char* held;
    } cases[] = {
        {"bridge-a", free, "-"},
        {"plc-locked", locked, "locked"},
        // A node's name, yet a link: listed with the node it leads to.
        {"ttyV0", exclusive, "exclusive"},
    };
    for (const auto& c : cases)
        Link(c.pty.SlavePath(), m_dev + "/" + c.link);
    const ToolResult r = RunTool({"ports", "--dev", m_dev, "--sys", m_sys});
    ioctl(exclusive.Slave(), TIOCNXCL);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& c : cases) {
        const std::vector<std::string> rows = LinesWith(r.out, m_dev + "/" + c.link + " ");
        ASSERT_EQ(rows.size(), 1u) << c.link << "\n" << r.out;
        const std::string row = Squeeze(rows[0]);
        EXPECT_NE(row.find("  " + c.pty.Def("9600,N,8,1") + "  "), std::string::npos) << row;
        // An emulator that does not pass the flag's question on leaves the
        // tool unable to tell a held line that it could open (root opens
        // past the flag).
        const std::string held = c.held;
        // As the tool is run: a board runs ARM code itself, whatever the build named.
        const char* given = std::getenv("TQSER_TOOL_EMULATOR");
        const bool emulated = std::string(given != nullptr ? given : TQSER_TOOL_EMULATOR) != "";
        const bool unknown = emulated && (held == "-" || (held == "exclusive" && geteuid() == 0));
        const std::string tail = std::string("  -  -  -  -  -  ") + (unknown ? "?" : c.held);
        ASSERT_GE(row.size(), tail.size());
        EXPECT_EQ(row.substr(row.size() - tail.size()), tail) << row;
    }
}

// Attributes that are not files: a FIFO that nobody writes, an endless
// device. Neither hangs nor floods the listing.
TEST_F(ToolPorts, AttributesThatAreNotFilesAreSkipped)
{
    const std::string usb = m_sys + "/devices/usb1/1-1";
    ASSERT_EQ(unlink((usb + "/idProduct").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", (usb + "/idProduct").c_str()), 0);
    const ToolResult endless = RunTool({"ports", "--dev", m_dev, "--sys", m_sys}, "", 10000);
    EXPECT_EQ(endless.status, 0) << endless.err;
    // Reading /dev/zero never reaches an end, so the size limit catches a tool that copies a large
    // part of it into the table. The product half of the pair stays empty, "0403:", while the
    // other attributes are still shown. This search runs on the raw output, so the gaps must be
    // exactly two spaces without help from Squeeze.
    EXPECT_LT(endless.out.size(), 8192u);
    EXPECT_EQ(LinesWith(endless.out, "0403:  A10K3J8Q  FT232R USB UART").size(), 1u) << endless.out;

    ASSERT_EQ(unlink((usb + "/idVendor").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and here none does. The
    // time limit turns such a hang into a failed assertion. The product attribute still points at
    // /dev/zero, so both are unusable now, and the node must be listed all the same.
    ASSERT_EQ(mkfifo((usb + "/idVendor").c_str(), 0600), 0);
    const ToolResult fifo = RunTool({"ports", "--dev", m_dev, "--sys", m_sys}, "", 10000);
    ASSERT_FALSE(fifo.timedOut);
    EXPECT_EQ(fifo.status, 0) << fifo.err;
    EXPECT_EQ(LinesWith(fifo.out, m_dev + "/ttyUSB1 ").size(), 1u) << fifo.out;
}

TEST(ToolHelp, EveryCommandDescribesItself)
{
    for (const char* command : {"demo", "info", "id", "ports", "cat", "term", "bridge"}) {
        const ToolResult r = RunTool({command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.out.rfind(std::string("usage: tqser ") + command, 0), 0u) << r.out;
    }
    const ToolResult top = RunTool({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("Commands:"), std::string::npos);
    // The overview names every command; each command's --help its options.
    for (const char* listed : {"  demo", "  info", "  id [--type ID] DEF", "  ports [--dev DIR] [--sys DIR]", "  cat DEF",
                               "  term DEF", "  bridge DEF (--listen [HOST:]PORT", "--connect HOST:PORT", "--pty LINK",
                               "  serve [--check] FILE", "LINE OPTIONS", "--version"})
        EXPECT_NE(top.out.find(listed), std::string::npos) << listed;
}

TEST(ToolVersion, ToolAndModuleVersions)
{
    const ToolResult r = RunTool({"--version"});
    ASSERT_EQ(r.status, 0) << r.err;
    // TQSER_VERSION is joined to its neighbours as adjacent string literals, so it must be defined
    // as a quoted string. The tool's version has to be the very first line, the module's may
    // follow anywhere.
    EXPECT_EQ(r.out.rfind("tqser " TQSER_VERSION "\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(", version 1: tqSer.so for ISerBase, support COM, DIO, Net and USB\n"), std::string::npos)
        << r.out;
}

struct BadArgs {
    std::vector<std::string> args;
    const char* named;  // what the message must name
};

class ToolBadArgs : public ::testing::TestWithParam<BadArgs> {};

// The empty standard output shows that the refusal comes before any result is printed, so a script
// reading the output never gets half an answer.
TEST_P(ToolBadArgs, RefusedWithStatus2NamingTheArgument)
{
    const ToolResult r = RunTool(GetParam().args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(GetParam().named), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ToolBadArgs,
    ::testing::Values(BadArgs{{}, "usage: tqser"}, BadArgs{{"bogus"}, "unknown command 'bogus'"},
                      BadArgs{{"--module"}, "'--module'"}, BadArgs{{"info", "extra"}, "'extra'"},
                      BadArgs{{"id"}, "no definition"}, BadArgs{{"id", "--type"}, "'--type' needs a value"},
                      BadArgs{{"id", "--type", "xyz", "ttyS1:9600"}, "'xyz'"},
                      BadArgs{{"id", "--type", "0x1FFFFFFFF", "ttyS1:9600"}, "'0x1FFFFFFFF'"},
                      BadArgs{{"ports", "--dev", "/nonexistent-dir"}, "'/nonexistent-dir'"},
                      BadArgs{{"ports", "--sys", "/nonexistent-sys"}, "'/nonexistent-sys' for --sys"},
                      BadArgs{{"cat"}, "no definition"}, BadArgs{{"cat", "ttyS0:9600", "more"}, "'more'"},
                      BadArgs{{"cat", "ttyS0:9600", "--timeout", "-5"}, "'-5'"},
                      BadArgs{{"cat", "ttyS0:9600", "--timeout=abc"}, "'abc'"},
                      BadArgs{{"cat", "ttyS0:9600", "--hex=1"}, "'--hex'"},
                      BadArgs{{"cat", "ttyS0:9600", "--frob"}, "'--frob'"}, BadArgs{{"demo", "now"}, "'now'"},
                      // Definitions: what the module would silently read otherwise.
                      BadArgs{{"id", "1:9600"}, "host '1' in '1:9600' is not an IPv4 address"},
                      BadArgs{{"id", "127.0.0.1:86173"}, "port '86173' in '127.0.0.1:86173' is not a network port"},
                      BadArgs{{"cat", ":-5"}, "port '-5'"}, BadArgs{{"cat", "u10.0.0.1:65536"}, "port '65536'"},
                      BadArgs{{"cat", "127.0.0.1:0"}, "port '0'"},
                      BadArgs{{"cat", "my_host.lan:502"}, "'my_host.lan:502' names no serial node"},
                      BadArgs{{"cat", "ttyS:9600"}, "'ttyS:9600' names no serial node"},
                      // A lone '-' is an argument, not an option.
                      BadArgs{{"cat", "-"}, "'-' names no serial node"},
                      BadArgs{{"id", "127.0.0.256:502"}, "host '127.0.0.256'"},
                      // Settings the line cannot honour, each field by name.
                      BadArgs{{"cat", "ttyS0:9600,X,8,1"}, "parity 'X' in 'ttyS0:9600,X,8,1'"},
                      BadArgs{{"cat", "ttyS0:fast"}, "speed 'fast' in 'ttyS0:fast' is not a rate in bits per second"},
                      BadArgs{{"cat", "ttyS0:0"}, "speed '0'"},
                      BadArgs{{"cat", "ttyS0:9600,N,9,1"}, "data bits '9'"},
                      BadArgs{{"cat", "ttyS0:9600:N:9:1"}, "data bits '9' in 'ttyS0:9600:N:9:1'"},
                      BadArgs{{"cat", "ttyS0:9600,N:8,1,1"}, "too many fields"},
                      BadArgs{{"cat", "ttyS0:9600", "--flow", "hw"}, "bad flow control 'hw' for --flow"},
                      BadArgs{{"term", "127.0.0.1:502", "--flow", "rtscts"}, "--flow sets a serial line's"},
                      BadArgs{{"cat", "ttyS0:9600,N,8,3"}, "stop bits '3'"},
                      BadArgs{{"cat", "ttyS0:9600,Even,8,1"}, "parity 'Even'"},
                      BadArgs{{"cat", "ttyS0:9600,N,80,1"}, "data bits '80'"},
                      BadArgs{{"cat", "0127.0.0.1:502"}, "host '0127.0.0.1'"},
                      BadArgs{{"cat", "ttyS0", "9600", "8N1", "extra"}, "'extra'"},
                      BadArgs{{"cat", "ttyS0:9600", "--log-both"}, "--log-both needs --log FILE"},
                      BadArgs{{"bridge", "ttyS0:9600", "--connect", ":7000"}, "give --connect as HOST:PORT"},
                      BadArgs{{"bridge", ":19200", "--listen", "5000"}, "no host in ':19200'"}));

// The last values inside each range pass the checks: the device is tried.
TEST(ToolDefinitions, BoundariesOfPortsAndDottedQuadsPass)
{
    // These are the neighbours of values refused above: octet 255 against 256, port 65535 against
    // 65536, and port 1 against 0.
    for (const char* def : {"255.255.255.255:65535", "u127.0.0.1:1"}) {
        const ToolResult r = RunTool({"id", def});
        EXPECT_EQ(r.status, 0) << def << ": " << r.err;
    }
}

// "--" ends the options; a type code above INT_MAX is a code, as in C.
TEST(ToolDefinitions, EndOfOptionsAndATypeAboveIntMaxAreTaken)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"id", "--", "ttyS1:9600"},
                                                 {"id", "--type", "0xC8F00000", "ttyS1:9600"}}) {
        const ToolResult r = RunTool(args);
        EXPECT_EQ(r.status, 0) << args[1] << ": " << r.err;
        EXPECT_NE(r.out.find("ttyS1:9600  serial"), std::string::npos) << r.out;
    }
}

// A socket of the test's own listening on 127.0.0.1, and its port.
int Listening(int* port)
{
    const int fd = BindLoopback(SOCK_STREAM);
    *port = fd >= 0 && listen(fd, 4) == 0 ? BoundPort(fd) : 0;
    // The caller owns the descriptor and must close it. A port of 0 means that binding or
    // listening failed; after a failed listen the descriptor is still open.
    return fd;
}

// Host names resolve before the module sees the address, by the resolver
// files of the test's own (no name server is asked): the device and
// --listen are given the address; a name that has none is refused,
// naming it.
TEST(ToolHostNames, ResolvedForTheDeviceAndForListen)
{
    std::string why;
    if (!UseOwnResolverFiles(&why))
        GTEST_SKIP() << why;
    std::string error;
    auto tcp = kit::EchoPeer::Tcp(&error, UpperCase());
    ASSERT_TRUE(tcp) << error;
    const std::string port = std::to_string(tcp->Port());
    const ToolResult local = RunTool({"cat", "LocalHost:" + port, "--timeout", "500", "--quiet"}, "by name");
    EXPECT_EQ(local.status, 0) << local.err;
    EXPECT_EQ(local.out, "BY NAME");
    // The machine's own name leads to its own address, where nothing listens.
    const ToolResult own = RunTool({"cat", std::string(OWN_HOST_CANONICAL) + ":" + port, "--timeout", "100"});
    EXPECT_EQ(own.status, 1);
    EXPECT_NE(own.err.find(std::string("TCP ") + OWN_HOST_CANONICAL + " (" + OWN_HOST_ADDRESS + ") port " + port),
              std::string::npos)
        << own.err;
    const ToolResult id = RunTool({"id", "localhost:" + port, "127.0.0.1:" + port});
    EXPECT_EQ(id.status, 0) << id.err;
    EXPECT_NE(id.out.find("definitions"), std::string::npos) << id.out;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"cat", "nosuch.test:502"},
                                                 {"bridge", "ttyS0:9600", "--listen", "nosuch.test:5000"}}) {
        const ToolResult r = RunTool(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("cannot resolve host 'nosuch.test'"), std::string::npos) << r.err;
    }
    // A fully qualified name's root dot names the same host.
    const ToolResult rooted = RunTool({"cat", "localhost.:" + port, "--timeout", "500", "--quiet"}, "rooted");
    EXPECT_EQ(rooted.status, 0) << rooted.err;
    EXPECT_EQ(rooted.out, "ROOTED");
    const ToolResult rootedId = RunTool({"id", "localhost.:" + port});
    EXPECT_NE(rootedId.out.find("network"), std::string::npos) << rootedId.out;
    // A name with IPv6 addresses only is a name: the module's devices speak
    // IPv4 and say so; the tool's own side takes its IPv6 address (here one
    // this machine does not have).
    const ToolResult v6 = RunTool({"cat", std::string(IPV6_ONLY_HOST) + ":7703"});
    EXPECT_EQ(v6.status, 2) << v6.err;
    EXPECT_NE(v6.err.find("host '" + std::string(IPV6_ONLY_HOST) + "' has no IPv4 address, only IPv6 ones"),
              std::string::npos)
        << v6.err;
    const ToolResult v6listen = RunTool({"bridge", "ttyS0:9600", "--listen", std::string(IPV6_ONLY_HOST) + ":7703"});
    EXPECT_EQ(v6listen.status, 1) << v6listen.err;
    EXPECT_NE(v6listen.err.find("cannot listen on " + std::string(IPV6_ONLY_HOST) + ":7703"), std::string::npos)
        << v6listen.err;
    // --listen on a name: the bridge listens on its address.
    auto line = kit::EchoPeer::Pty(&error, UpperCase());
    ASSERT_TRUE(line) << error;
    int free = 0;
    close(Listening(&free));
    ToolProcess bridge;
    ASSERT_TRUE(bridge.Start({"bridge", line->Def("115200,N,8,1"), "--listen", "localhost:" + std::to_string(free)}));
    ASSERT_TRUE(bridge.WaitErr("at a time", 10000)) << bridge.Err();
    EXPECT_NE(bridge.Err().find("on localhost:" + std::to_string(free)), std::string::npos) << bridge.Err();
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(free));
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(client);
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(10000), 0) << bridge.Err();
}

// A stream closed at start is not taken by the tool's own descriptors.
TEST(ToolStreams, ClosedStandardStreamsAreNotReused)
{
    ToolStart noStderr;
    // A newly opened file gets the lowest free descriptor. With 2 closed, a file opened by the
    // tool could land there and receive text meant for standard error.
    noStderr.noStderr = true;
    const ToolResult info = RunTool({"info"}, "", 10000, noStderr);
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("tqSer.so"), std::string::npos) << info.out;
    ToolStart noStdin;
    // With 0 closed, the device could be opened as descriptor 0 and then be read as if it were
    // cat's standard input. Missing input has to count as finished input instead: cat ends by
    // itself within the limit, with status 0.
    noStdin.noStdin = true;
    std::string error;
    auto peer = kit::EchoPeer::Pty(&error);
    ASSERT_TRUE(peer) << error;
    const ToolResult cat = RunTool({"cat", peer->Def("9600,N,8,1"), "--timeout", "200"}, "", 10000, noStdin);
    EXPECT_FALSE(cat.timedOut);
    EXPECT_EQ(cat.status, 0) << cat.err;
}

}  // namespace

namespace {

// A node that a device policy keeps out (EPERM whatever its mode): the
// hint names the policy, not the user's groups.
TEST(ToolOpenFailure, DevicePolicyIsNamedForEperm)
{
#ifndef TQSER_POLICY_OPEN
    GTEST_SKIP() << "the policy's open is preloaded in host builds only";
#else
    auto peer = kit::EchoPeer::Pty(nullptr);
    ASSERT_TRUE(peer);
    setenv("LD_PRELOAD", TQSER_POLICY_OPEN, 1);
    setenv("TQSER_POLICY_NODE", peer->SlavePath().c_str(), 1);
    const ToolResult r = RunTool({"cat", peer->SlavePath(), "--timeout", "100"});
    unsetenv("LD_PRELOAD");
    unsetenv("TQSER_POLICY_NODE");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("device policy"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("dialout"), std::string::npos) << r.err;
#endif
}

}  // namespace
