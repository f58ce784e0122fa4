// Two devices on one live line (two names of the node, or two hosts): the
// one that loses the race for the bytes must not take the line for dead.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "PtyLine.h"
#include "SerCom.h"

namespace {

// While set, a read of the loser's descriptor lets the winner's descriptor
// take the bytes first, as another reader on the same line would.
std::atomic<int> g_loserFd{-1};
std::atomic<int> g_winnerFd{-1};

using ReadFn = ssize_t (*)(int, void*, size_t);

ReadFn RealRead()
{
    static const ReadFn real = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
    return real;
}

}  // namespace

// The binary exports its symbols, so the module's read binds here.
extern "C" ssize_t read(int fd, void* buf, size_t n)
{
    if (fd >= 0 && fd == g_loserFd.load()) {
        char stolen[256];
        RealRead()(g_winnerFd.load(), stolen, sizeof stolen);
    }
    return RealRead()(fd, buf, n);
}

namespace {

class SharedLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_pty.Ok());
        ASSERT_EQ(m_a.Open(m_pty.Def("115200,N,8,1").c_str()), 1);
        ASSERT_EQ(m_b.Open(m_pty.Def("115200,N,8,1").c_str()), 1);
    }
    void TearDown() override
    {
        g_loserFd = -1;
        m_a.Close();
        m_b.Close();
    }

    PtyLine m_pty;
    CSerCom m_a{1};
    CSerCom m_b{1};
};

// The wait said "readable", the other reader took the bytes: nothing arrived.
TEST_F(SharedLine, ReadThatLosesTheRaceGivesZeroAndKeepsTheLine)
{
    g_winnerFd = m_a.GetHandle();
    g_loserFd = m_b.GetHandle();
    ASSERT_TRUE(m_pty.WriteMaster("line\r\n"));
    ASSERT_TRUE(m_pty.WaitSlaveInput(6, 2000));
    unsigned char buf[64];
    EXPECT_EQ(m_b.Read(buf, sizeof buf, 0), 0);
    EXPECT_EQ(m_b.IsOpened(), 1);
    g_loserFd = -1;

    ASSERT_TRUE(m_pty.WriteMaster("next"));
    ASSERT_TRUE(m_pty.WaitSlaveInput(4, 2000));
    EXPECT_EQ(m_b.Read(buf, sizeof buf, 0), 4);
}

// The far end writes a line every 120 ms while both devices read: neither
// closes, and every byte reaches one of them.
TEST_F(SharedLine, TwoReadersOfALiveLineBothStayOpen)
{
    const std::string line = "reading 123\r\n";
    const int lines = 12;
    std::atomic<bool> stop{false};
    std::atomic<long> got{0};
    std::atomic<int> failures{0};
    auto reader = [&](CSerCom* dev) {
        unsigned char buf[64];
        for (int i = 0; i < 1000 && !stop; ++i) {
            const int n = dev->Read(buf, sizeof buf, 0);
            if (n < 0) {
                ++failures;
                return;
            }
            got += n;
        }
    };
    std::thread ta(reader, &m_a);
    std::thread tb(reader, &m_b);
    for (int i = 0; i < lines; ++i) {
        m_pty.WriteMaster(line);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
    for (int i = 0; i < 100 && got < static_cast<long>(line.size() * lines); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    ta.join();
    tb.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(got, static_cast<long>(line.size() * lines));
    EXPECT_EQ(m_a.IsOpened(), 1);
    EXPECT_EQ(m_b.IsOpened(), 1);
}

}  // namespace
