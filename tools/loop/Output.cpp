/*
 * Turns bytes moving to and from a device into text appended to a queue; nothing here writes to a
 * descriptor. Traffic passes chunks on raw, with stamps and marks where asked for, or feeds them
 * to one of two hex dumps, one for each direction. A partial hex line stays in its dump until the
 * caller's loop, timed by IdleInMs, calls Idle, or until Finish.
 */
#include "loop/Output.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/Report.h"

std::string Stamp()
{
    return "[" + LocalTime("%H:%M:%S") + "] ";
}

void HexDump::Add(const unsigned char* data, std::size_t len, const std::string& prefix)
{
    for (std::size_t i = 0; i < len; ++i) {
        if (m_fill == 0)
            m_prefix = prefix;
        m_line[m_fill++] = data[i];
        if (m_fill == sizeof m_line)
            Line();
    }
}

void HexDump::Flush()
{
    if (m_fill > 0)
        Line();
}

void HexDump::Skip(std::size_t len)
{
    // The partial line goes out first, under its own offset. With 5 bytes held at offset 0,
    // skipping 100 writes those 5, and the next line starts at 105, shown as 00000069.
    Flush();
    m_offset += len;
}

void HexDump::Line()
{
    char text[16];
    std::snprintf(text, sizeof text, "%08lx ", m_offset);
    std::string line = m_prefix + text;
    for (std::size_t i = 0; i < sizeof m_line; ++i) {
        if (i == 8)
            line += ' ';
        if (i < m_fill) {
            std::snprintf(text, sizeof text, " %02x", m_line[i]);
            line += text;
        } else {
            // Missing bytes take the width of a " %02x", so the printable column of a short line
            // stays aligned.
            line += "   ";
        }
    }
    line += "  |";
    for (std::size_t i = 0; i < m_fill; ++i)
        line += std::isprint(m_line[i]) ? static_cast<char>(m_line[i]) : '.';
    line += "|\n";
    m_out->Add(line);
    m_offset += m_fill;
    m_fill = 0;
}

namespace {

// A partial hex line waits this long for more bytes of its direction.
const int HEX_IDLE_MS = 20;

}  // namespace

Traffic::Traffic(OutQueue* out, bool hex, bool timestamps, bool marked)
    : m_out(out), m_hex(hex), m_timestamps(timestamps), m_marked(marked), m_dumps{HexDump(out), HexDump(out)}
{
}

std::string Traffic::Prefix(Dir dir) const
{
    std::string prefix = m_timestamps ? Stamp() : "";
    if (m_marked)
        prefix += dir == FROM_DEVICE ? "< " : "> ";
    return prefix;
}

void Traffic::Show(Dir dir, const unsigned char* data, std::size_t len)
{
    // One deadline serves both directions: a change of direction flushes the other dump, so at
    // most one holds a partial line.
    m_hexIdle = tq::CDeadline::InMs(HEX_IDLE_MS);
    if (m_hex) {
        // Lines of the two directions never share a line.
        if (dir != m_last)
            m_dumps[m_last].Flush();
        m_last = dir;
        m_dumps[dir].Add(data, len, Prefix(dir));
        return;
    }
    // A chunk starts a line of its own with its stamp, and with its mark
    // when the other direction spoke last or the line before ended.
    if (m_timestamps || (m_marked && (dir != m_last || !m_lineOpen))) {
        m_out->Add((m_lineOpen ? "\n" : "") + Prefix(dir));
        m_last = dir;
    }
    // Tracked only when stamps or marks are added, so plain raw output never gains a newline, here
    // or in Finish.
    if (m_timestamps || m_marked)
        m_lineOpen = len > 0 && data[len - 1] != '\n';
    m_out->Add(data, len);
}

void Traffic::Skip(Dir dir, std::size_t len)
{
    if (m_hex)
        m_dumps[dir].Skip(len);
}

int Traffic::IdleInMs() const
{
    if (!m_hex || !(m_dumps[FROM_DEVICE].Pending() || m_dumps[TO_DEVICE].Pending()))
        return -1;
    return static_cast<int>(m_hexIdle.RemainingMs());
}

void Traffic::Idle()
{
    if (IdleInMs() == 0)
        Finish();
}

void Traffic::Finish()
{
    for (Dir dir : {FROM_DEVICE, TO_DEVICE})
        m_dumps[dir].Flush();
    if (m_lineOpen)
        m_out->Add("\n");
    m_lineOpen = false;
}

std::string Printable(const unsigned char* data, std::size_t len, std::size_t max)
{
    const std::size_t shown = len < max ? len : max;
    const std::size_t printable =
        static_cast<std::size_t>(std::count_if(data, data + shown, [](unsigned char c) { return std::isprint(c); }));
    std::string text;
    char esc[8];
    // Under three quarters printable counts as binary: of 48 bytes, 35 printable give hexadecimal
    // (140 < 144), 36 give quoted text. Empty data gives an empty pair of quotes.
    if (printable * 4 < shown * 3) {
        // Mostly binary: the first bytes in hexadecimal.
        const std::size_t head = shown < 8 ? shown : 8;
        for (std::size_t i = 0; i < head; ++i) {
            std::snprintf(esc, sizeof esc, "%s%02x", i ? " " : "", data[i]);
            text += esc;
        }
        return len > head ? text + " ... (hex)" : text + " (hex)";
    }
    text += '"';
    for (std::size_t i = 0; i < shown; ++i) {
        // Backslash and quote are escaped too, so an escape or the closing quote can't be mistaken
        // for data.
        if (std::isprint(data[i]) && data[i] != '\\' && data[i] != '"') {
            text += static_cast<char>(data[i]);
        } else {
            std::snprintf(esc, sizeof esc, "\\x%02x", data[i]);
            text += esc;
        }
    }
    return text + (len > shown ? "\"..." : "\"");
}
