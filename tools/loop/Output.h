#ifndef TQSER_TOOL_OUTPUT_H
#define TQSER_TOOL_OUTPUT_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "Deadline.h"
#include "loop/OutQueue.h"

// "[12:34:56.789] ", the wall-clock time for --timestamp.
std::string Stamp();

// A classic 16-bytes-a-line dump with offsets and a printable column; bytes
// arrive in pieces, lines are written as they fill, a partial line when
// Flush is called. Each line starts with the `prefix` that came with its
// first byte: its time is when the line's bytes began to arrive.
class HexDump {
public:
    explicit HexDump(OutQueue* out) : m_out(out) {}
    void Add(const unsigned char* data, std::size_t len, const std::string& prefix = "");
    void Flush();  // writes a partial line
    // `len` bytes were dropped: the next line's offset shows the gap.
    void Skip(std::size_t len);
    bool Pending() const { return m_fill > 0; }

private:
    void Line();

    OutQueue* m_out;
    unsigned char m_line[16];
    std::size_t m_fill = 0;
    unsigned long m_offset = 0;
    std::string m_prefix;
};

// The bytes a command shows: raw, or as a hex dump whose partial line goes
// out once the line has been idle for a moment; with `marked` each hex line
// says its direction ("<" from the device, ">" to it); with `timestamps`
// each chunk or line starts with the time. What is shown goes to a queue.
class Traffic {
public:
    enum Dir { FROM_DEVICE, TO_DEVICE };
    Traffic(OutQueue* out, bool hex, bool timestamps, bool marked);

    void Show(Dir dir, const unsigned char* data, std::size_t len);
    // Bytes that were not shown: a dump's offsets go past them.
    void Skip(Dir dir, std::size_t len);
    // Milliseconds until Idle is due, -1 for never.
    int IdleInMs() const;
    void Idle();
    void Finish();

private:
    std::string Prefix(Dir dir) const;

    OutQueue* m_out;
    bool m_hex;
    bool m_timestamps;
    bool m_marked;
    HexDump m_dumps[2];
    Dir m_last = FROM_DEVICE;
    bool m_lineOpen = false;  // raw output not ended by a newline
    // When a partial hex line goes out if nothing more comes.
    tq::CDeadline m_hexIdle = tq::CDeadline::InUs(0);
};

// Bytes for a report: quoted text with \xNN escapes, or for mostly binary
// data its first bytes in hexadecimal; cut after `max` bytes.
std::string Printable(const unsigned char* data, std::size_t len, std::size_t max = 48);

#endif
