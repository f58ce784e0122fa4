/*
 * Turns the figures of the lines and of the process into two texts, a JSON snapshot and Prometheus
 * metrics. The JSON is nested from the inside out, clients within lines within one array, and
 * StatusJsonOf puts a time around the finished array, so one array can be wrapped again with a
 * later time. MetricsText walks the same views metric by metric, because its format keeps a
 * metric's samples together under one header. ThisProcess gathers the process figures for it from
 * system calls and /proc. Nothing is kept between calls.
 */
#include "serve/ServeStatus.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace {

// The name goes out unescaped, so it must be a plain literal; the value gets its quotes and
// escapes from JsonString. The caller writes the commas between fields.
void Field(std::string* out, const char* name, const std::string& text)
{
    *out += '"';
    *out += name;
    *out += "\":";
    *out += JsonString(text);
}

// Numbers go out without quotes. Beside the signed overload below, a plain int argument would be
// ambiguous and not compile.
void Field(std::string* out, const char* name, unsigned long long value)
{
    *out += '"';
    *out += name;
    *out += "\":" + std::to_string(value);
}

void Field(std::string* out, const char* name, long long value)
{
    *out += '"';
    *out += name;
    *out += "\":" + std::to_string(value);
}

std::string ClientJson(const CClientView& client)
{
    std::string out = "{";
    Field(&out, "address", client.address);
    out += ',';
    Field(&out, "since", client.sinceMs);
    out += ',';
    Field(&out, "toLine", client.toLine);
    out += ',';
    Field(&out, "fromLine", client.fromLine);
    out += ',';
    Field(&out, "kind", std::string(client.web ? "web" : "tcp"));
    return out + "}";
}

// The dropped, reconnects and settingsChanges counts are not written here; they appear in the
// metrics alone.
std::string LineJson(const CLineView& line)
{
    std::string out = "{";
    Field(&out, "name", line.name);
    out += ',';
    Field(&out, "def", line.def);
    out += ',';
    Field(&out, "runs", line.runs);
    out += ',';
    Field(&out, "state", line.state);
    out += ',';
    Field(&out, "event", line.event);
    out += ',';
    Field(&out, "eventTime", line.eventMs);
    out += ',';
    Field(&out, "toLine", line.toLine);
    out += ',';
    Field(&out, "fromLine", line.fromLine);
    out += ",\"clients\":[";
    for (std::size_t i = 0; i < line.clients.size(); ++i)
        out += (i ? "," : "") + ClientJson(line.clients[i]);
    return out + "]}";
}

// A label value: backslash, quote and newline escaped.
std::string LabelValue(const std::string& text)
{
    // A raw newline would end the sample early, as the format is read line by line. A quote takes
    // its backslash from the first test and is then copied by the else, so a"b becomes a\"b.
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// One metric family: HELP, TYPE, then a sample per line.
template <class Value>
void Family(std::string* out, const std::vector<CLineView>& lines, const char* name, const char* type,
            const char* help, const char* extraLabel, Value value)
{
    *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    // The extra label text is put in raw after the quoted name, so one that is not empty must
    // begin with its own comma. Without lines the family is just its two header lines.
    for (const CLineView& line : lines)
        *out += std::string(name) + "{line=\"" + LabelValue(line.name) + "\"" + extraLabel + "} " +
                std::to_string(value(line)) + "\n";
}

std::string Number(double value)
{
    // Seventeen significant digits carry a double without loss, where std::to_string would stop at
    // six decimals.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", value);
    return buf;
}

void ProcessFamily(std::string* out, const char* name, const char* type, const char* help, const std::string& value)
{
    *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " + value +
            "\n";
}

unsigned long long CountFds()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return 0;
    // The "." and ".." entries are skipped, but the descriptor opendir holds is listed too: with
    // 0, 1 and 2 open the loop counts 4 and the result is 3.
    unsigned long long n = 0;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            ++n;
    closedir(dir);
    // The directory's own descriptor is not the process'.
    return n > 0 ? n - 1 : 0;
}

}  // namespace

// Overwrites just these five members; name, state, event, reconnects and the rest stay as the
// caller set them. The figures come by value so that the client list can be moved, not copied.
void TakeFigures(CSideFigures figures, CLineView* view)
{
    view->toLine = figures.toLine;
    view->fromLine = figures.fromLine;
    view->dropped = figures.dropped;
    view->settingsChanges = figures.settingsChanges;
    view->clients = std::move(figures.clients);
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters. As unsigned they reach the last branch, so UTF-8 text is copied unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string LinesJson(const std::vector<CLineView>& lines)
{
    std::string out = "[";
    for (std::size_t i = 0; i < lines.size(); ++i)
        out += (i ? "," : "") + LineJson(lines[i]);
    return out + "]";
}

// The array goes in as it is, so it must already be complete JSON: "[]" at time 5 gives
// {"time":5,"lines":[]}.
std::string StatusJsonOf(const std::string& linesJson, long long nowMs)
{
    return "{\"time\":" + std::to_string(nowMs) + ",\"lines\":" + linesJson + "}";
}

std::string StatusJson(const std::vector<CLineView>& lines, long long nowMs)
{
    return StatusJsonOf(LinesJson(lines), nowMs);
}

std::string MetricsText(const std::vector<CLineView>& lines, const CProcessView& process)
{
    std::string out;
    // The state is compared as text, so this word must match what the views are filled with; any
    // other state counts as 0.
    Family(&out, lines, "tqser_line_up", "gauge", "Whether the line's device is open and served (1) or not (0).", "",
           [](const CLineView& l) { return l.state == "serving" ? 1 : 0; });
    Family(&out, lines, "tqser_line_clients", "gauge", "Clients connected to the line, browsers' consoles included.",
           "", [](const CLineView& l) { return l.clients.size(); });
    // Written out by hand because each line has two samples here, and the header may stand only
    // once above them.
    out += "# HELP tqser_line_bytes_total Bytes the line carried, by direction.\n"
           "# TYPE tqser_line_bytes_total counter\n";
    for (const CLineView& line : lines) {
        const std::string label = "tqser_line_bytes_total{line=\"" + LabelValue(line.name) + "\",direction=\"";
        out += label + "to_line\"} " + std::to_string(line.toLine) + "\n";
        out += label + "from_line\"} " + std::to_string(line.fromLine) + "\n";
    }
    Family(&out, lines, "tqser_line_dropped_bytes_total", "counter",
           "Bytes from the line lost with clients that did not read fast enough.", "",
           [](const CLineView& l) { return l.dropped; });
    Family(&out, lines, "tqser_line_reconnects_total", "counter", "Times the line's device came back after a loss.",
           "", [](const CLineView& l) { return l.reconnects; });
    Family(&out, lines, "tqser_line_settings_changes_total", "counter",
           "Changes of the line's settings asked by clients (RFC 2217).", "",
           [](const CLineView& l) { return l.settingsChanges; });
    ProcessFamily(&out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
                  Number(process.cpuSeconds));
    ProcessFamily(&out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                  std::to_string(process.residentBytes));
    ProcessFamily(&out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                  std::to_string(process.virtualBytes));
    ProcessFamily(&out, "process_open_fds", "gauge", "Number of open file descriptors.",
                  std::to_string(process.openFds));
    ProcessFamily(&out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
                  std::to_string(process.maxFds));
    ProcessFamily(&out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
                  Number(process.startSeconds));
    return out;
}

CProcessView ThisProcess()
{
    CProcessView view;
    // Covers all threads of this process but not its child processes. Seconds and microseconds are
    // summed apart: 2 s 700000 us user and 1 s 600000 us system give 3 + 1.3 = 4.3.
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0)
        view.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // The first two numbers of statm count pages, not bytes: 1000 pages of 4096 bytes are 4096000.
    const long page = sysconf(_SC_PAGESIZE);
    std::ifstream statm("/proc/self/statm");
    unsigned long long size = 0, resident = 0;
    if (statm >> size >> resident) {
        view.virtualBytes = size * static_cast<unsigned long long>(page);
        view.residentBytes = resident * static_cast<unsigned long long>(page);
    }
    view.openFds = CountFds();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        view.maxFds = static_cast<unsigned long long>(limit.rlim_cur);
    // Field 22 of stat: the start in clock ticks after boot.
    std::ifstream stat("/proc/self/stat");
    // Read whole rather than word by word, since the command name in parentheses may itself hold
    // spaces and parentheses. The last ')' is therefore its end.
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    std::istringstream rest(close == std::string::npos ? "" : text.substr(close + 2));
    std::string word;
    unsigned long long startTicks = 0;
    // Skipping the parenthesis and the space after it leaves field 3, the process state, as the
    // first word, so the count starts there.
    for (int field = 3; rest >> word; ++field)
        if (field == 22) {
            startTicks = std::strtoull(word.c_str(), nullptr, 10);
            break;
        }
    // Now minus the time since boot is the Unix time of the boot, and the start ticks are added to
    // that. With 100 ticks a second, 5000 ticks put the start 50 s after boot.
    timespec boot{}, now{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_REALTIME, &now);
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    if (startTicks > 0 && ticks > 0)
        view.startSeconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 -
                            (static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9) +
                            static_cast<double>(startTicks) / ticks;
    return view;
}
