#ifndef TQSER_TOOL_OUTPUT_H
#define TQSER_TOOL_OUTPUT_H

#include <cstddef>
#include <cstdio>
#include <string>

// The module prints its diagnostics to the process's standard output. The
// tool moves descriptor 1 to standard error (or /dev/null) and keeps the
// original standard output for its own data, so the two never mix.
// Returns the stream for the tool's output, or null on failure.
FILE* DivertModuleOutput(bool discard);

// Writes all of `len` bytes to `out` and flushes.
bool WriteAll(FILE* out, const void* data, std::size_t len);

// A classic 16-bytes-a-line dump with offsets and a printable column; bytes
// arrive in pieces, lines are written as they fill.
class HexDump {
public:
    explicit HexDump(FILE* out) : m_out(out) {}
    void Add(const unsigned char* data, std::size_t len);
    void Finish();  // writes a last partial line

private:
    void Line();

    FILE* m_out;
    unsigned char m_line[16];
    std::size_t m_fill = 0;
    unsigned long m_offset = 0;
};

// Bytes for a report: quoted text with \xNN escapes, or for mostly binary
// data its first bytes in hexadecimal; cut after `max` bytes.
std::string Printable(const unsigned char* data, std::size_t len, std::size_t max = 48);

#endif
