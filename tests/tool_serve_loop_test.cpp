// serve's loop: idle lines parked out of the poll and woken by their own
// descriptors or their time, over pipes the test owns.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "loop/Poller.h"
#include "serve/ServeLoop.h"

namespace {

// A line over one descriptor: watches it for `events`, reads what comes.
class PipeLine : public IStepped {
public:
    PipeLine(int fd, short events, int waitMs = -1) : m_fd(fd), m_events(events), m_waitMs(waitMs) {}
    void Watch(Poller& poller) override
    {
        ++watched;
        m_slot = poller.Add(m_fd, m_events);
    }
    int WaitMs() const override { return m_waitMs; }
    void Serve(const Poller& poller) override
    {
        ++served;
        const short got = poller.Revents(m_slot);
        if ((got & POLLIN) != 0) {
            char buf[64];
            const ssize_t n = read(m_fd, buf, sizeof buf);
            received += n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
        }
        if ((got & POLLOUT) != 0)
            ++writable;
    }

    int watched = 0;
    int served = 0;
    int writable = 0;
    std::string received;

private:
    int m_fd;
    short m_events;
    int m_waitMs;
    int m_slot = -1;
};

struct Pipe {
    Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe()
    {
        close(fd[0]);
        close(fd[1]);
    }
    int fd[2] = {-1, -1};
};

// One turn of the loop, waiting at most `maxMs`; the slots it polled.
std::size_t Turn(CServeLoop& loop, int maxMs)
{
    Poller poller;
    loop.Watch(poller);
    const int wait = loop.WaitMs() < 0 || loop.WaitMs() > maxMs ? maxMs : loop.WaitMs();
    EXPECT_GE(poller.Wait(wait), 0);
    loop.Serve(poller);
    return poller.Size();
}

TEST(ServeLoop, IdleLineParkedAndWokenByItsOwnBytes)
{
    Pipe quiet, busy;
    PipeLine a(quiet.fd[0], POLLIN), b(busy.fd[0], POLLIN);
    CServeLoop loop;
    loop.Set({&a, &b});
    EXPECT_EQ(Turn(loop, 0), 2u);
    // Both had nothing: the next poll has the set alone.
    EXPECT_EQ(Turn(loop, 0), 1u);
    const int parkedAt = a.watched;
    ASSERT_EQ(write(busy.fd[1], "x", 1), 1);
    for (int i = 0; i < 5 && b.received.empty(); ++i)
        Turn(loop, 1000);
    EXPECT_EQ(b.received, "x");
    EXPECT_EQ(a.watched, parkedAt) << "the quiet line stays parked";
    // The busy line stays awake while it has bytes, then parks again.
    ASSERT_EQ(write(busy.fd[1], "yz", 2), 2);
    Turn(loop, 1000);
    EXPECT_EQ(b.received, "xyz");
    Turn(loop, 0);
    EXPECT_EQ(Turn(loop, 0), 1u);
}

TEST(ServeLoop, ParkedLineServedWhenItsTimeIsUp)
{
    Pipe p;
    PipeLine line(p.fd[0], POLLIN, 40);
    CServeLoop loop;
    loop.Set({&line});
    Turn(loop, 0);
    Poller poller;
    loop.Watch(poller);
    EXPECT_EQ(poller.Size(), 1u);
    EXPECT_GT(loop.WaitMs(), 0);
    EXPECT_LE(loop.WaitMs(), 40);
    // Its time passes in the wait: it is stepped again without a byte.
    EXPECT_EQ(poller.Wait(loop.WaitMs()), 0);
    loop.Serve(poller);
    const int before = line.served;
    Turn(loop, 0);
    EXPECT_EQ(line.served, before + 1);
}

// A line that asks for its next turn at once (bytes waiting for a device
// it cannot poll) is never parked: it is served in every turn.
TEST(ServeLoop, LineDueAtOnceIsServedEveryTurn)
{
    Pipe p;
    PipeLine line(p.fd[0], POLLIN, 0);
    CServeLoop loop;
    loop.Set({&line});
    for (int i = 0; i < 4; ++i)
        Turn(loop, 0);
    EXPECT_EQ(line.served, 4);
}

// Two lines waiting to write to one full pipe (a shared standard output):
// the set takes the descriptor once, the other line is polled as it is,
// and both write once it drains.
TEST(ServeLoop, SharedDescriptorParkedOnceBothServed)
{
    Pipe out;
    char fill[4096] = {};
    for (int i = 0; i < 1000 && write(out.fd[1], fill, sizeof fill) > 0; ++i) {
    }
    PipeLine a(out.fd[1], POLLOUT), b(out.fd[1], POLLOUT);
    CServeLoop loop;
    loop.Set({&a, &b});
    Turn(loop, 0);
    EXPECT_EQ(Turn(loop, 0), 2u) << "the set and the line it refused";
    for (int i = 0; i < 1000 && read(out.fd[0], fill, sizeof fill) > 0; ++i) {
    }
    for (int i = 0; i < 5 && (a.writable == 0 || b.writable == 0); ++i)
        Turn(loop, 1000);
    EXPECT_GT(a.writable, 0);
    EXPECT_GT(b.writable, 0);
}

// New lines after a reload may get the old lines' descriptor numbers.
TEST(ServeLoop, NewSetOnReusedDescriptorsIsWatched)
{
    auto old = std::make_unique<Pipe>();
    PipeLine gone(old->fd[0], POLLIN);
    CServeLoop loop;
    loop.Set({&gone});
    Turn(loop, 0);
    Turn(loop, 0);
    loop.WakeAll();
    const int number = old->fd[0];
    old.reset();
    Pipe fresh;
    ASSERT_EQ(fresh.fd[0], number);
    PipeLine line(fresh.fd[0], POLLIN);
    loop.Set({&line});
    Turn(loop, 0);
    EXPECT_EQ(Turn(loop, 0), 1u);
    ASSERT_EQ(write(fresh.fd[1], "q", 1), 1);
    for (int i = 0; i < 5 && line.received.empty(); ++i)
        Turn(loop, 1000);
    EXPECT_EQ(line.received, "q");
    EXPECT_EQ(gone.served, 1) << "parked after its idle turn";
}

}  // namespace
