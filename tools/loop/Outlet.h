#ifndef TQSER_TOOL_OUTLET_H
#define TQSER_TOOL_OUTLET_H

#include <cstddef>

#include "Deadline.h"
#include "loop/OutQueue.h"

// A descriptor the loop writes without blocking. On one that is not
// O_NONBLOCK (standard output is shared with others) a write follows a
// POLLOUT and hands it no more than that POLLOUT promised: a pipe a page,
// which it may take in several writes (small writes fill the last page),
// a terminal one write below its wake-up mark; a regular file never
// blocks. A socket is sent to without waiting and without SIGPIPE
// (MSG_NOSIGNAL), a peer that went away being a failed write.
class Outlet {
public:
    // Shared: looked at to learn what it is (standard output). Own: a
    // descriptor the tool opened O_NONBLOCK (a log, a pty master), written
    // as it is. Socket: a TCP client.
    enum class Kind { Shared, Own, Socket };
    explicit Outlet(int fd, Kind kind = Kind::Shared);
    int Fd() const { return m_fd; }
    // After a POLLOUT (or at any time on a descriptor that never blocks):
    // one write from the front of `queue`; false when the descriptor failed.
    bool Drain(OutQueue& queue);
    // Without a poll: writes from `queue` what the descriptor is known to
    // take now, else leaves it for a POLLOUT; false when it failed.
    bool Push(OutQueue& queue);
    // The next poll may ask POLLOUT with nothing queued, so that bytes the
    // same poll brings in can be pushed at once: true while what the last
    // POLLOUT promised is used up or old.
    bool WantsRoom() const;
    // A poll asked ahead reported an error rather than room: ask no more.
    void StopAsking() { m_ask = false; }
    // A socket: the writes that follow say more is coming (MSG_MORE), so
    // that the kernel joins them into full segments; a write without it,
    // or Uncork, sends what waits.
    void SetMore(bool more) { m_more = more; }
    bool Corked() const { return m_corked; }
    void Uncork();
    // Writes all of `queue`, waiting up to `waitMs` for each step; for the
    // end of a run.
    bool DrainAll(OutQueue& queue, int waitMs);

private:
    // What is known of the room: Always (a file), NonBlocking (a socket or
    // an O_NONBLOCK descriptor: written until it says EAGAIN), Pages (a
    // pipe: m_chunk bytes after a POLLOUT, in any number of writes),
    // OneWrite (anything else: one write after a POLLOUT).
    enum class Room { Always, NonBlocking, Pages, OneWrite };
    // The bytes one write may take now without blocking.
    std::size_t Takes() const;
    bool Write(OutQueue& queue, std::size_t len);

    int m_fd;
    std::size_t m_chunk;
    bool m_socket;
    Room m_room;
    bool m_ask;
    // What the last POLLOUT promised and is not used yet, until m_until.
    std::size_t m_credit = 0;
    tq::CDeadline m_until = tq::CDeadline::InUs(0);
    bool m_blocked = false;  // NonBlocking: the last write hit EAGAIN
    bool m_more = false;
    bool m_corked = false;  // a write with MSG_MORE went last
};

#endif
