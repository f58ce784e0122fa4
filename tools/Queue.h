#ifndef TQSER_TOOL_QUEUE_H
#define TQSER_TOOL_QUEUE_H

#include <cstddef>
#include <poll.h>
#include <string>
#include <vector>

#include "Deadline.h"

// Bytes waiting for one destination, in order.
class OutQueue {
public:
    void Add(const void* data, std::size_t len);
    void Add(const std::string& text) { Add(text.data(), text.size()); }
    std::size_t Size() const { return m_bytes.size() - m_head; }
    bool Empty() const { return Size() == 0; }
    const unsigned char* Front() const { return reinterpret_cast<const unsigned char*>(m_bytes.data()) + m_head; }
    // The first `n` bytes went out.
    void Drop(std::size_t n);
    void Clear();

private:
    std::string m_bytes;
    std::size_t m_head = 0;
};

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

// The earlier of two "milliseconds until due" values, -1 being never.
int SoonerMs(int a, int b);

// The descriptors of one wait of the loop.
class Poller {
public:
    // The slot of `fd`; -1 (never reported) for a negative descriptor.
    int Add(int fd, short events);
    short Revents(int slot) const { return slot < 0 ? 0 : m_fds[static_cast<std::size_t>(slot)].revents; }
    // poll(); -1 on a failure other than EINTR, which counts as 0.
    int Wait(int timeoutMs);
    std::size_t Size() const { return m_fds.size(); }
    const pollfd& At(std::size_t slot) const { return m_fds[slot]; }
    // Takes back the slots from `size` on: they are watched elsewhere.
    void Truncate(std::size_t size) { m_fds.resize(size < m_fds.size() ? size : m_fds.size()); }

private:
    std::vector<pollfd> m_fds;
};

#endif
