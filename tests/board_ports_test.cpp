// `tqser ports` on the board's own sysfs: the two UARTs and the converter
// with its USB identity, and none of the 8250 driver's spare ttyS nodes,
// which have no UART behind them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "tool_run.h"

namespace {

bool Exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

TEST(BoardPorts, ListsTheUartsAndTheConverterOnly)
{
    const ToolResult r = RunTool({"ports"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto usb = LinesWith(r.out, "/dev/ttyUSB0 ");
    ASSERT_EQ(usb.size(), 1u) << r.out;
    EXPECT_NE(usb[0].find("0403:6001"), std::string::npos) << usb[0];
    EXPECT_NE(usb[0].find("ttyUSB0:9600,N,8,1"), std::string::npos) << usb[0];
    EXPECT_EQ(LinesWith(r.out, "/dev/ttyS0 ").size(), 1u) << r.out;
    EXPECT_EQ(LinesWith(r.out, "/dev/ttyS1 ").size(), 1u) << r.out;
    // The driver makes more nodes than there are UARTs.
    ASSERT_TRUE(Exists("/dev/ttyS2"));
    for (const char* spare : {"/dev/ttyS2 ", "/dev/ttyS3 ", "/dev/ttyS4 "})
        EXPECT_TRUE(LinesWith(r.out, spare).empty()) << r.out;
}

}  // namespace
