// The bridge's tests share these: a line that answers in upper case, a
// client whose small receive buffer lets bytes pile up in the bridge soon,
// and a bridge listening over a serial line the test owns.
#ifndef TQSER_TEST_TOOL_BRIDGE_H
#define TQSER_TEST_TOOL_BRIDGE_H

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "EchoPeer.h"
#include "PtyLine.h"
#include "tool_run.h"

inline std::unique_ptr<kit::EchoPeer> UpperLine()
{
    std::string error;
    auto peer = kit::EchoPeer::Pty(&error, UpperCase());
    EXPECT_NE(peer, nullptr) << error;
    return peer;
}

// A client with a small receive buffer, so that one that stops reading
// lets bytes pile up in the bridge soon.
inline int ConnectSmall(int port)
{
    return Connect(port, 4096);
}

// A bridge to a serial line the test owns, listening on a free port; each
// test ends it as a user would.
class ToolBridgeListen : public ::testing::Test {
protected:
    void StartBridge(const std::vector<std::string>& more = {})
    {
        ASSERT_TRUE(m_line.Ok()) << m_line.Error();
        std::vector<std::string> args = {"bridge", m_line.Def("230400,N,8,1"), "--listen", std::to_string(m_port)};
        args.insert(args.end(), more.begin(), more.end());
        ASSERT_TRUE(m_bridge.Start(args));
        ASSERT_TRUE(m_bridge.WaitErr(" at a time", 10000)) << m_bridge.Err();
    }
    // A client the bridge said it took (`small`: a small receive buffer,
    // so that bytes pile up in the bridge soon); -1 when it did not.
    int Client(bool small = false)
    {
        const int fd = small ? ConnectSmall(m_port) : Connect(m_port);
        if (fd >= 0 && !m_bridge.WaitErr("connected", 5000)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    void TearDown() override
    {
        // A test skipped before it started the bridge has none to stop.
        if (m_bridge.Pid() < 0)
            return;
        m_bridge.Signal(SIGTERM);
        EXPECT_EQ(m_bridge.Wait(10000), 0) << m_bridge.Err();
    }

    PtyLine m_line;
    const int m_port = FreePort();
    ToolProcess m_bridge;
};

#endif
