#ifndef TQSER_TOOL_STREAMS_H
#define TQSER_TOOL_STREAMS_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "base/Report.h"
#include "loop/OutQueue.h"
#include "loop/Outlet.h"
#include "loop/Output.h"
#include "loop/Poller.h"

// Standard input and the tool's standard output as the loop sees them:
// input is read when poll says it has bytes, output goes through a queue
// written when poll says it takes bytes.
class Console {
public:
    explicit Console(FILE* out);

    // With `ahead`, output is asked for room even with nothing queued, so
    // that what this wait brings can be pushed at once (Push).
    void Watch(Poller& poller, bool readInput, bool ahead = false);
    // After a wait: the bytes input had (a count), 0 for none, -1 when it
    // has ended now.
    int Input(const Poller& poller, unsigned char* buf, std::size_t size);
    // False when the output failed.
    bool Drain(const Poller& poller);
    // Writes what was just queued if the output is known to take it
    // without a poll; false when the output failed.
    bool Push() { return m_outlet.Push(m_out); }
    OutQueue& Out() { return m_out; }
    bool OutEmpty() const { return m_out.Empty(); }
    // The output does not keep up: hold back what adds to it.
    bool Full() const;
    // What is queued goes out, waiting a bounded time.
    void Finish();

private:
    Outlet m_outlet;
    OutQueue m_out;
    bool m_inputOpen = true;
    int m_inSlot = -1;
    int m_outSlot = -1;
};

// A copy of the traffic that nobody waits for (the log, a bridge's dump):
// a reader that stalls must not hold back the line, so past a bound what
// comes is dropped, said once, until the queue has drained.
class CopyBound {
public:
    CopyBound(CLabel command, std::string what) : m_command(std::move(command)), m_what(std::move(what)) {}
    // False while what comes for a queue of `queued` bytes is dropped.
    bool Room(std::size_t queued);

    static const std::size_t MAX_QUEUED = 1 << 20;

private:
    CLabel m_command;
    std::string m_what;
    bool m_dropping = false;
};

// --log FILE: what the line sends, appended, raw or in the form of the
// dump (--hex, --timestamp). It never holds back the line: a log that
// stalls drops, one that fails is said once and again once it is written;
// a FIFO without a reader is opened once one comes, said once.
class LogFile {
public:
    explicit LogFile(CLabel command) : m_command(std::move(command)) {}
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // False and `*error` when FILE cannot be opened for appending. With
    // `both`, what goes to the line is recorded too, each direction marked.
    bool Open(const std::string& path, bool hex, bool timestamps, std::string* error, bool both = false);
    // Open gave true: the file is open, or a FIFO waits for its reader.
    bool IsOpen() const { return m_traffic != nullptr; }
    // What the line sent.
    void Add(const unsigned char* data, std::size_t len) { Record(Traffic::FROM_DEVICE, data, len); }
    // What went to the line: recorded when both directions are.
    void AddSent(const unsigned char* data, std::size_t len)
    {
        if (m_both)
            Record(Traffic::TO_DEVICE, data, len);
    }
    void Watch(Poller& poller);
    void Serve(const Poller& poller);
    int IdleInMs() const { return m_traffic ? m_traffic->IdleInMs() : -1; }
    void Idle();
    void Finish();

private:
    void Record(Traffic::Dir dir, const unsigned char* data, std::size_t len);
    // One write of what is queued, and what became of it said.
    void Write();
    bool OpenFile();
    bool Writable();

    CLabel m_command;
    std::string m_path;
    int m_fd = -1;
    // A FIFO that has no reader now; opened again at m_reopen.
    bool m_fifo = false;
    bool m_waiting = false;
    tq::CDeadline m_reopen = tq::CDeadline::InMs(0);
    OutQueue m_queue;
    std::unique_ptr<Outlet> m_outlet;
    std::unique_ptr<Traffic> m_traffic;
    std::unique_ptr<CopyBound> m_bound;
    int m_slot = -1;
    bool m_failing = false;
    bool m_both = false;
};


#endif
