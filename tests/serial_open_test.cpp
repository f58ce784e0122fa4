// Which node Open reaches and what it leaves behind: paths, nodes that are
// not terminals, reopening, descriptor flags, descriptors above 1024.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "Fds.h"
#include "PtyLine.h"
#include "SerCom.h"

namespace {

bool SameNode(int fd, const std::string& path)
{
    struct stat a {};
    struct stat b {};
    return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_rdev == b.st_rdev &&
           a.st_ino == b.st_ino;
}

bool Exists(const char* path)
{
    struct stat st {};
    return lstat(path, &st) == 0;
}

// Runs the test in a fresh empty directory and goes back afterwards.
class InTempDir {
public:
    InTempDir()
    {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd))
            m_old = cwd;
        char tmpl[] = "/tmp/tqser-open-XXXXXX";
        if (mkdtemp(tmpl) && chdir(tmpl) == 0)
            m_dir = tmpl;
    }
    ~InTempDir()
    {
        if (!m_old.empty() && chdir(m_old.c_str()) != 0)
            m_old.clear();
        if (!m_dir.empty())
            rmdir(m_dir.c_str());
    }
    bool Ok() const { return !m_dir.empty(); }

private:
    std::string m_old;
    std::string m_dir;
};

// A symbolic link that lives as long as the guard.
class Link {
public:
    Link(const std::string& target, const std::string& path)
        : m_path(path), m_made(symlink(target.c_str(), path.c_str()) == 0) {}
    ~Link()
    {
        if (m_made)
            unlink(m_path.c_str());
    }
    bool Made() const { return m_made; }

private:
    std::string m_path;
    bool m_made;
};

TEST(OpenPath, MissingNodeLeavesTheDeviceClosed)
{
    if (Exists("/dev/COM1"))
        GTEST_SKIP() << "/dev/COM1 exists here";
    CSerCom dev(1);
    EXPECT_EQ(dev.Open(nullptr), 0);
    EXPECT_EQ(dev.IsOpened(), 0);
    EXPECT_EQ(dev.GetHandle(), -1);
}

// Port 12 names /dev/COM12, never a file of the current directory.
TEST(OpenPath, PortOfTwoDigitsStaysUnderDev)
{
    if (Exists("/dev/COM12"))
        GTEST_SKIP() << "/dev/COM12 exists here";
    PtyLine decoy;
    PtyLine line;
    ASSERT_TRUE(decoy.Ok() && line.Ok());
    InTempDir dir;
    ASSERT_TRUE(dir.Ok());
    Link local(decoy.SlavePath(), "\\\\.\\COM12");
    ASSERT_TRUE(local.Made());
    Link dev12(line.SlavePath(), "/dev/COM12");  // needs root; without it only the decoy is checked

    CSerCom dev(12);
    const int opened = dev.Open(nullptr);
    if (dev12.Made()) {
        ASSERT_EQ(opened, 1);
        EXPECT_TRUE(SameNode(dev.GetHandle(), line.SlavePath()));
    } else {
        EXPECT_EQ(opened, 0) << "opened a file of the current directory";
    }
    dev.Close();
}

// A name cut to fit m_szName would reach another node: here the cut name
// plus the port digit still names the slave, so only refusing is safe.
TEST(OpenPath, NameTooLongForTheFieldIsRefused)
{
    PtyLine pty;
    ASSERT_TRUE(pty.Ok());
    const std::string digits = pty.SlavePath().substr(std::string("/dev/pts/").size());
    const std::string head = digits.substr(0, digits.size() - 1);
    // "pts" and slashes padded to 15 characters, then one character more.
    const std::string cut = "pts" + std::string(12 - head.size(), '/') + head;
    ASSERT_EQ(cut.size(), 15u);
    ASSERT_TRUE(Exists(("/dev/" + cut + digits.back()).c_str()));
    const std::string def = cut + "x" + digits.back() + ":9600,N,8,1";

    CSerCom dev(1);
    ASSERT_EQ(dev.Open((cut + digits.back() + ":9600").c_str()), 1) << "15 characters fit";
    dev.Close();
    const int before = fdtest::OpenFdCount();
    EXPECT_EQ(dev.Open(def.c_str()), 0);
    EXPECT_EQ(dev.IsOpened(), 0);
    EXPECT_EQ(fdtest::OpenFdCount(), before);
}

// A ".." component leads out of /dev; each of these names reaches the slave
// that way, so opening would succeed. Dots that are no component stay.
class ParentStep : public ::testing::TestWithParam<std::string> {};

TEST_P(ParentStep, IsRefusedWithoutOpening)
{
    PtyLine pty;
    ASSERT_TRUE(pty.Ok());
    const std::string node = pty.SlavePath().substr(std::string("/dev/").size());  // pts/N
    const std::string name = GetParam() + node;
    ASSERT_TRUE(Exists(("/dev/" + name).c_str()));
    CSerCom dev(1);
    const int before = fdtest::OpenFdCount();
    EXPECT_EQ(dev.Open((name + ":9600,N,8,1").c_str()), 0) << name;
    EXPECT_EQ(dev.IsOpened(), 0);
    EXPECT_EQ(fdtest::OpenFdCount(), before);
    ASSERT_EQ(dev.Open((node + ":9600,N,8,1").c_str()), 1) << "the plain name opens";
    dev.Close();
}

INSTANTIATE_TEST_SUITE_P(Names, ParentStep, ::testing::Values("../dev/", "pts/../", "./../dev/"));

// Nodes that open but are no terminals, reached through /dev/fd/N.
class NotATerminal : public ::testing::TestWithParam<const char*> {};

TEST_P(NotATerminal, GivesZeroAndLeavesNoDescriptor)
{
    std::string path = GetParam();
    int fd = -1;
    if (path == "tmpfile") {
        char tmpl[] = "/tmp/tqser-file-XXXXXX";
        fd = mkstemp(tmpl);
        unlink(tmpl);
    } else {
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    ASSERT_GE(fd, 0);
    const int before = fdtest::OpenFdCount();

    CSerCom dev(1);
    EXPECT_EQ(dev.Open(kit::NodeDefinition("fd/" + std::to_string(fd), "9600,N,8,1").c_str()), 0);
    EXPECT_EQ(dev.IsOpened(), 0);
    EXPECT_EQ(dev.GetHandle(), -1);
    EXPECT_EQ(fdtest::OpenFdCount(), before);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Nodes, NotATerminal, ::testing::Values("/dev/null", "tmpfile"));

TEST(Reopen, ClosesTheDescriptorItHeld)
{
    PtyLine pty;
    ASSERT_TRUE(pty.Ok());
    const int base = fdtest::OpenFdCount();
    CSerCom dev(pty.Def("9600,N,8,1").c_str());
    ASSERT_EQ(dev.Open(nullptr), 1);
    EXPECT_EQ(fdtest::OpenFdCount(), base + 1);
    ASSERT_EQ(dev.Open(pty.Def("19200").c_str()), 1);
    EXPECT_EQ(fdtest::OpenFdCount(), base + 1);

    // A reopen that fails leaves the device closed, not holding the old line.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null, 0);
    EXPECT_EQ(dev.Open(kit::NodeDefinition("fd/" + std::to_string(null), "9600").c_str()), 0);
    EXPECT_EQ(dev.IsOpened(), 0);
    close(null);
    EXPECT_EQ(fdtest::OpenFdCount(), base);
}

// A pseudo-terminal runs CS8 without parity whatever it is told, and the C
// library's tcsetattr may say so with EINVAL: each framing opens every time.
class PtyFraming : public ::testing::TestWithParam<const char*> {};

TEST_P(PtyFraming, OpensAgainAndAgain)
{
    PtyLine pty;
    ASSERT_TRUE(pty.Ok());
    CSerCom dev(1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dev.Open(pty.Def(GetParam()).c_str()), 1) << "open " << i + 1;
        dev.Close();
    }
}

INSTANTIATE_TEST_SUITE_P(Framings, PtyFraming,
                         ::testing::Values("9600,E,8,1", "115200,N,7,1", "19200,O,7,2", "9600,N,8,1"));

TEST(DescriptorFlags, CloseOnExecAndBlocking)
{
    PtyLine pty;
    ASSERT_TRUE(pty.Ok());
    CSerCom dev(1);
    ASSERT_EQ(dev.Open(pty.Def("9600,N,8,1").c_str()), 1);
    const int fdFlags = fcntl(dev.GetHandle(), F_GETFD);
    const int flFlags = fcntl(dev.GetHandle(), F_GETFL);
    ASSERT_NE(fdFlags, -1);
    ASSERT_NE(flFlags, -1);
    EXPECT_TRUE(fdFlags & FD_CLOEXEC);
    EXPECT_FALSE(flFlags & O_NONBLOCK);
    EXPECT_EQ(flFlags & O_ACCMODE, O_RDWR);
    dev.Close();
}

// Low descriptors all taken, so the module's lands above the select bound.
class HighDescriptor : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_high.Possible())
            GTEST_SKIP() << "open-file hard limit too low";
        ASSERT_TRUE(m_high.Ok());
        ASSERT_TRUE(m_pty.Ok());
    }

    PtyLine m_pty;
    // After the pair, so that only the device's descriptor lands high.
    fdtest::LowFdFiller m_high{1100};
};

TEST_F(HighDescriptor, ReadAndWriteWork)
{
    CSerCom dev(1);
    ASSERT_EQ(dev.Open(m_pty.Def("115200,N,8,1").c_str()), 1);
    ASSERT_GE(dev.GetHandle(), 1024);

    EXPECT_EQ(dev.Write(reinterpret_cast<const unsigned char*>("hi"), 2), 2);
    EXPECT_EQ(m_pty.ReadMaster(2, 2000), "hi");
    ASSERT_TRUE(m_pty.WriteMaster("there"));
    ASSERT_TRUE(m_pty.WaitSlaveInput(5, 2000));
    unsigned char buf[16] = {};
    EXPECT_EQ(dev.Read(buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "there");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dev.Read(buf, sizeof buf, 0), 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 80);
    EXPECT_LT(ms, 2000);
    dev.Close();
}

}  // namespace
