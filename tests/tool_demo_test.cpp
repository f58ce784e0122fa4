// The README's main command: no hardware, no root, everything local.
#include <gtest/gtest.h>

#include "tool_run.h"

namespace {

TEST(ToolDemo, DrivesSerialTcpAndUdpAndSucceeds)
{
    const ToolResult r = RunTool({"demo"}, "", 120000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LinesWith(r.out, "serial line: pseudo-terminal /dev/pts/").size(), 1u) << r.out;
    EXPECT_EQ(LinesWith(r.out, "TCP peer: 127.0.0.1 port").size(), 1u) << r.out;
    EXPECT_EQ(LinesWith(r.out, "UDP peer: 127.0.0.1 port").size(), 1u) << r.out;
    // Two messages per device, each answered.
    EXPECT_EQ(LinesWith(r.out, "  ok        round trip").size(), 6u) << r.out;
    EXPECT_EQ(LinesWith(r.out, "FAILED").size(), 0u) << r.out;
    EXPECT_EQ(LinesWith(r.out, "demo: all").size(), 1u) << r.out;
    EXPECT_EQ(r.out.find("CSerNet"), std::string::npos) << "module diagnostics belong on stderr";
}

}  // namespace
