// The converter pulled out and put back while the module and the tool use
// it: a Read in progress reports the loss and closes the device, and the
// line works again once the converter is back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Board.h"
#include "SerCom.h"
#include "Stopwatch.h"
#include "tool_run.h"

namespace {

const char* const NODE = "/dev/ttyUSB0";
const char* const DEF = "ttyUSB0:115200,N,8,1";

class Replug : public ::testing::Test {
protected:
    void SetUp() override
    {
        board::EnsureConverter();
        ASSERT_TRUE(board::WaitNode(NODE, true, 10000)) << "no converter";
    }
    // A device left open on a dead converter would keep ttyUSB0 taken, and
    // the converter would come back as ttyUSB1.
    void TearDown() override
    {
        m_dev.Close();
        board::EnsureConverter();
    }

    // Pulls the converter out; returns when the peer has done it.
    static void Unplug() { ASSERT_EQ(board::Ask("unplug"), "unplugged"); }
    static void Plug()
    {
        ASSERT_EQ(board::Ask("plug"), "plugged");
        ASSERT_TRUE(board::WaitNode(NODE, true, 10000)) << "the converter did not come back";
    }

    CSerCom m_dev {DEF};
};

std::string Echo(CSerCom& dev, const std::string& text)
{
    if (dev.Write(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) !=
        static_cast<int>(text.size()))
        return "";
    std::string back;
    unsigned char buf[64];
    Stopwatch sw;
    while (back.size() < text.size() && sw.Ms() < 3000) {
        const int n = dev.Read(buf, sizeof buf, 0);
        if (n < 0)
            break;
        back.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    return back;
}

TEST_F(Replug, ReadReportsTheLossAndOpenWorksAgain)
{
    CSerCom& dev = m_dev;
    ASSERT_EQ(dev.Open(nullptr), 1);
    ASSERT_EQ(Echo(dev, "before"), "before");

    // A reader idles in Read until the line goes, for 15 s at most.
    Stopwatch clock;
    std::atomic<long long> lostAt {-1};
    std::atomic<int> openedAfter {-1};
    std::atomic<bool> reading {false};
    std::thread reader([&] {
        unsigned char buf[64];
        while (clock.Ms() < 15000) {
            reading = true;
            if (dev.Read(buf, sizeof buf, 0) < 0) {
                lostAt = clock.Ms();
                openedAfter = dev.IsOpened();
                return;
            }
        }
    });
    while (!reading && clock.Ms() < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Unplug();
    const long long pulledAt = clock.Ms();
    reader.join();

    ASSERT_GE(lostAt.load(), 0) << "Read never reported the lost converter";
    EXPECT_LE(lostAt.load() - pulledAt, 1000);
    EXPECT_EQ(openedAfter.load(), 0);

    Plug();
    // The driver may still be setting the port up when the node appears.
    int opened = 0;
    for (Stopwatch sw; !opened && sw.Ms() < 5000;)
        if (!(opened = dev.Open(nullptr)))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(opened, 1);
    EXPECT_EQ(Echo(dev, "after"), "after");
}

TEST_F(Replug, ToolCatWithReconnectCarriesDataAfterTheConverterCameBack)
{
    ToolProcess tool;
    ASSERT_TRUE(tool.Start({"cat", DEF, "--reconnect", "--timeout", "500"}));
    ASSERT_TRUE(tool.Write("before\n"));
    ASSERT_TRUE(tool.WaitOut("before\n", 5000)) << tool.Err();

    Unplug();
    EXPECT_TRUE(tool.WaitErr("waiting for serial device /dev/ttyUSB0 to come back", 5000)) << tool.Err();
    Plug();
    ASSERT_TRUE(tool.WaitErr("serial device /dev/ttyUSB0 is back", 10000)) << tool.Err();

    ASSERT_TRUE(tool.Write("after\n"));
    EXPECT_TRUE(tool.WaitOut("before\nafter\n", 5000)) << tool.Out();
    tool.CloseInput();
    EXPECT_EQ(tool.Wait(10000), 0) << tool.Err();
}

}  // namespace
