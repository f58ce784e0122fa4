// The commands over the digital I/O device, its driver simulated in the
// tool (host builds only): each two bytes the device is given are one
// request, a line and its level, which the module's Write answers with 0
// once the driver took it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "tool_run.h"

namespace {

// The driver preloaded into the tools started while it lives; its requests
// as "LEVEL LINE" lines once the tool has ended.
class FakeDriver {
public:
    explicit FakeDriver(bool refuse) : m_dir(MakeTempDir("dio"))
    {
#ifdef TQSER_FAKE_DIO
        setenv("LD_PRELOAD", TQSER_FAKE_DIO, 1);
        setenv("TQSER_FAKE_DIO_CALLS", (m_dir + "/calls").c_str(), 1);
        if (refuse)
            setenv("TQSER_FAKE_DIO_REFUSE", "1", 1);
#else
        (void)refuse;
#endif
    }
    ~FakeDriver()
    {
        for (const char* name : {"LD_PRELOAD", "TQSER_FAKE_DIO_CALLS", "TQSER_FAKE_DIO_REFUSE"})
            unsetenv(name);
        RemoveTree(m_dir);
    }
    std::string Requests() const
    {
        std::ifstream in(m_dir + "/calls");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string m_dir;
};

#ifndef TQSER_FAKE_DIO
#define SKIP_WITHOUT_DRIVER() GTEST_SKIP() << "the simulated driver is preloaded in host builds only"
#else
#define SKIP_WITHOUT_DRIVER() (void)0
#endif

// Requests the driver takes are each made once; one it refuses fails the
// command, not tried again. Level 1 is request 1, any other level 0; the
// driver numbers the lines from 1.
TEST(ToolDio, CatMakesEachRequestOnce)
{
    SKIP_WITHOUT_DRIVER();
    struct Case {
        std::string input;
        bool refuse;
        int status;
        const char* requests;
    };
    for (const Case& c : {Case{std::string("\x01\x01", 2), false, 0, "1 2\n"},
                          Case{std::string("\x00\x01\x03\x00", 4), false, 0, "1 1\n0 4\n"},
                          Case{std::string("\x01\x01", 2), true, 1, "1 2\n"}}) {
        FakeDriver driver(c.refuse);
        const ToolResult r = RunTool({"cat", "TQI1:", "--type", "dio", "--timeout", "100"}, c.input, 20000);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(driver.Requests(), c.requests) << r.err;
        if (c.refuse)
            EXPECT_NE(r.err.find("write to digital I/O device /dev/tqdio failed"), std::string::npos) << r.err;
    }
}

// The inputs are a state: cat shows it once while it stays, and reads the
// driver a few times a second, not as fast as it answers.
TEST(ToolDio, CatShowsTheInputsOnceAndPacesItsReads)
{
    SKIP_WITHOUT_DRIVER();
    FakeDriver driver(false);
    const std::string reads = MakeTempDir("dio-reads");
    setenv("TQSER_FAKE_DIO_INPUT", "AB", 1);
    setenv("TQSER_FAKE_DIO_READS", (reads + "/count").c_str(), 1);
    const ToolResult r = RunTool({"cat", "TQI1:", "--type", "dio", "--timeout", "500"}, "", 20000);
    unsetenv("TQSER_FAKE_DIO_INPUT");
    unsetenv("TQSER_FAKE_DIO_READS");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "A");
    long count = 0;
    std::ifstream(reads + "/count") >> count;
    EXPECT_GE(count, 1);
    EXPECT_LE(count, 20) << "half a second of an unchanged state";
    RemoveTree(reads);
}

// A client's request through a bridge is made once, and the bridge goes on.
TEST(ToolDio, BridgeMakesAClientsRequestOnce)
{
    SKIP_WITHOUT_DRIVER();
    FakeDriver driver(false);
    const int port = FreePort();
    ToolProcess bridge;
    ASSERT_TRUE(bridge.Start({"bridge", "TQI1:", "--type", "dio", "--listen", std::to_string(port)}));
    ASSERT_TRUE(bridge.WaitErr(" at a time", 10000)) << bridge.Err();
    const int client = Connect(port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(bridge.WaitErr("connected", 5000)) << bridge.Err();
    ASSERT_EQ(write(client, "\x02\x01", 2), 2);
    EXPECT_FALSE(bridge.WaitErr("failed", 1000)) << bridge.Err();
    close(client);
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(10000), 0) << bridge.Err();
    EXPECT_EQ(driver.Requests(), "1 3\n") << bridge.Err();
}

}  // namespace
