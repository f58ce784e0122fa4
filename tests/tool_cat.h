// The cat tests share these: a line that answers in upper case (after
// `delayMs`), and a cat that has shown it has its line.
#ifndef TQSER_TEST_TOOL_CAT_H
#define TQSER_TEST_TOOL_CAT_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EchoPeer.h"
#include "tool_run.h"

inline std::unique_ptr<kit::EchoPeer> PtyPeer(int delayMs = 0)
{
    std::string error;
    auto peer = kit::EchoPeer::Pty(&error, UpperCase(delayMs));
    EXPECT_NE(peer, nullptr) << error;
    return peer;
}

// A cat that has shown it has the line: its first bytes came back.
inline bool StartCat(ToolProcess& tool, const std::vector<std::string>& args)
{
    return tool.Start(args) && tool.Write("ping") && tool.WaitOut("PING", 10000);
}

#endif
