#ifndef TQSER_TOOL_STREAMS_H
#define TQSER_TOOL_STREAMS_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "Output.h"
#include "Queue.h"

// Standard input and the tool's standard output as the loop sees them:
// input is read when poll says it has bytes, output goes through a queue
// written when poll says it takes bytes.
class Console {
public:
    explicit Console(FILE* out);

    void Watch(Poller& poller, bool readInput);
    // After a wait: the bytes input had (a count), 0 for none, -1 when it
    // has ended now.
    int Input(const Poller& poller, unsigned char* buf, std::size_t size);
    // False when the output failed.
    bool Drain(const Poller& poller);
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

// --log FILE: what the line sends, appended, raw or in the form of the
// dump (--hex, --timestamp).
class LogFile {
public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // False and `*error` when FILE cannot be opened for appending.
    bool Open(const std::string& path, bool hex, bool timestamps, std::string* error);
    void Add(const unsigned char* data, std::size_t len);
    void Watch(Poller& poller);
    void Serve(const Poller& poller);
    bool Full() const { return m_queue.Size() > MAX_QUEUED; }
    int IdleInMs() const { return m_traffic ? m_traffic->IdleInMs() : -1; }
    void Idle();
    void Finish();

    static const std::size_t MAX_QUEUED = 1 << 20;

private:
    int m_fd = -1;
    OutQueue m_queue;
    std::unique_ptr<Outlet> m_outlet;
    std::unique_ptr<Traffic> m_traffic;
    int m_slot = -1;
};

// The earlier of two "milliseconds until due" values, -1 being never.
int SoonerMs(int a, int b);

#endif
