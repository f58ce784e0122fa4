// --reconnect of a line named by a link to a pseudo-terminal, in a devpts
// instance of the test's own: the number of a pseudo-terminal that went
// goes to the next one opened, another program's, and the tool must not
// take that one through the same link; a link made again is followed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "PrivateDevpts.h"
#include "PtyPair.h"
#include "tool_run.h"

namespace {

std::string g_noDevpts;

class ToolReconnect : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_noDevpts.empty())
            GTEST_SKIP() << "no private devpts instance (" << g_noDevpts << "); making one needs root";
        m_dir = MakeTempDir("reconnect");
        m_link = m_dir + "/line";
    }
    void TearDown() override
    {
        if (m_bridge.Pid() > 0) {
            m_bridge.Signal(SIGTERM);
            EXPECT_EQ(m_bridge.Wait(10000), 0) << m_bridge.Err();
        }
        if (!m_dir.empty())
            RemoveTree(m_dir);
    }
    bool Link(const std::string& target)
    {
        unlink(m_link.c_str());
        return symlink(target.c_str(), m_link.c_str()) == 0;
    }

    std::string m_dir;
    std::string m_link;
    ToolProcess m_bridge;
};

TEST_F(ToolReconnect, PtyNumberReusedThroughAnUnchangedLinkIsRefused)
{
    auto first = std::make_unique<kit::PtyPair>();
    ASSERT_TRUE(first->Ok());
    const std::string number = first->SlavePath();
    ASSERT_TRUE(Link(number));
    const int port = FreePort();
    ASSERT_TRUE(m_bridge.Start({"bridge", m_link + ":9600", "--listen", std::to_string(port), "--reconnect"}));
    ASSERT_TRUE(m_bridge.WaitErr(" at a time", 10000)) << m_bridge.Err();
    const int client = Connect(port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(m_bridge.WaitErr("connected", 5000)) << m_bridge.Err();

    // The line goes; the next pseudo-terminal opened, a stranger's, takes
    // its number.
    first.reset();
    ASSERT_TRUE(m_bridge.WaitErr("waiting for", 5000)) << m_bridge.Err();
    kit::PtyPair stranger;
    ASSERT_TRUE(stranger.Ok());
    ASSERT_EQ(stranger.SlavePath(), number) << "the private instance gave another number";
    EXPECT_TRUE(m_bridge.WaitErr("still leads to " + number, 5000)) << m_bridge.Err();
    ASSERT_EQ(write(stranger.Master(), "secret", 6), 6);
    EXPECT_EQ(ReadSome(client, 6, 1000), "") << "the stranger's output reached the client";
    EXPECT_EQ(m_bridge.Err().find(" is back"), std::string::npos) << m_bridge.Err();

    // The link made again is the owner's word: followed, to the same number.
    ASSERT_TRUE(Link(number));
    EXPECT_TRUE(m_bridge.WaitErr(" is back", 5000)) << m_bridge.Err();
    close(client);
}

// serve: a line named by a pseudo-terminal's own number that is missing at
// the start ends; the number, handed to a stranger later, is never taken.
TEST_F(ToolReconnect, ServeNeverTakesAPtyNumberMissingAtTheStart)
{
    std::string number;
    {
        // The lowest number free now is the next one handed out.
        kit::PtyPair probe;
        ASSERT_TRUE(probe.Ok());
        number = probe.SlavePath();
    }
    const std::string file = m_dir + "/tqser.conf";
    const int port = FreePort();
    FILE* conf = std::fopen(file.c_str(), "w");
    ASSERT_NE(conf, nullptr);
    std::fprintf(conf, "%s:9600 --listen %d\n", number.c_str(), port);
    std::fclose(conf);
    ToolProcess serve;
    ASSERT_TRUE(serve.Start({"serve", file, "--quiet"}));
    ASSERT_TRUE(serve.WaitErr(number + " is not tried again", 10000)) << serve.Err();
    kit::PtyPair stranger;
    ASSERT_TRUE(stranger.Ok());
    ASSERT_EQ(stranger.SlavePath(), number) << "the private instance gave another number";
    ASSERT_EQ(write(stranger.Master(), "secret", 6), 6);
    // Past two retries' seconds.
    EXPECT_FALSE(serve.WaitErr("on 127.0.0.1:" + std::to_string(port), 2500)) << serve.Err();
    const int client = Connect(port);
    if (client >= 0) {
        EXPECT_EQ(ReadSome(client, 6, 500), "") << "the stranger's output reached a client";
        close(client);
    }
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(10000), 0) << serve.Err();
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!EnterPrivateDevpts(&g_noDevpts))
        std::fprintf(stderr, "no private devpts instance, the tests are skipped: %s\n", g_noDevpts.c_str());
    else
        g_noDevpts.clear();
    return RUN_ALL_TESTS();
}
