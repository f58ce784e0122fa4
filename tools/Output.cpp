#include "Output.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <unistd.h>

FILE* DivertModuleOutput(bool discard)
{
    // Text already buffered is meant for the old descriptor 1, so it must go out before dup2
    // changes where that number leads.
    std::fflush(stdout);
    // Asking for 3 or higher keeps the copy out of a standard descriptor's slot, should one be
    // closed.
    const int data = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (data < 0)
        return nullptr;
    const int target = discard ? open("/dev/null", O_WRONLY | O_CLOEXEC) : 2;
    if (target < 0 || dup2(target, 1) < 0)
        return nullptr;
    if (discard)
        close(target);
    // Line-buffered, so the module's lines keep their place among the tool's
    // messages on standard error.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return fdopen(data, "w");
}

bool WriteAll(FILE* out, const void* data, std::size_t len)
{
    return std::fwrite(data, 1, len, out) == len && std::fflush(out) == 0;
}

void HexDump::Add(const unsigned char* data, std::size_t len)
{
    for (std::size_t i = 0; i < len; ++i) {
        m_line[m_fill++] = data[i];
        if (m_fill == sizeof m_line)
            Line();
    }
    std::fflush(m_out);
}

void HexDump::Finish()
{
    if (m_fill > 0)
        Line();
    std::fflush(m_out);
}

void HexDump::Line()
{
    std::fprintf(m_out, "%08lx ", m_offset);
    for (std::size_t i = 0; i < sizeof m_line; ++i) {
        if (i == 8)
            std::fputc(' ', m_out);
        if (i < m_fill)
            std::fprintf(m_out, " %02x", m_line[i]);
        else
            std::fputs("   ", m_out);
    }
    std::fputs("  |", m_out);
    for (std::size_t i = 0; i < m_fill; ++i)
        std::fputc(std::isprint(m_line[i]) ? m_line[i] : '.', m_out);
    std::fputs("|\n", m_out);
    m_offset += m_fill;
    m_fill = 0;
}

std::string Printable(const unsigned char* data, std::size_t len, std::size_t max)
{
    const std::size_t shown = len < max ? len : max;
    const std::size_t printable =
        static_cast<std::size_t>(std::count_if(data, data + shown, [](unsigned char c) { return std::isprint(c); }));
    std::string text;
    char esc[8];
    // Under three quarters printable counts as binary: with 8 bytes shown, 5 printable gives 20 <
    // 24 and hexadecimal, while 6 gives 24 and quoted text. Empty input compares 0 with 0 and
    // comes out as a pair of quotes.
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
        if (std::isprint(data[i]) && data[i] != '\\' && data[i] != '"') {
            text += static_cast<char>(data[i]);
        } else {
            std::snprintf(esc, sizeof esc, "\\x%02x", data[i]);
            text += esc;
        }
    }
    return text + (len > shown ? "\"..." : "\"");
}
