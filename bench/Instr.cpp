// Runs the counting process under callgrind, reads its dumps back and
// sets each operation against its budget.
#include "Instr.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "Harness.h"
#include "Measures.h"
#include "Table.h"

namespace bench {

// Key("tcp-read", "raw") gives "tcp-read/raw". The counting process names its dumps through this
// same function, which is what lets the totals be found again.
std::string instr::Key(const char* row, const char* side)
{
    return std::string(row) + "/" + side;
}

namespace {

using instr::DEVICE_OPS;
using instr::Key;
using instr::OPS;

const int RUN_SECONDS = 180;
// Callgrind writes this line into a dump that a client request asked for; the text after the
// prefix is the key passed with the request.
const char TRIGGER[] = "desc: Trigger: Client Request: ";
const char TOTALS[] = "totals: ";


// One row: the module's most is `margin` over raw, or with `absolute` in
// all; a negative margin sets no budget.
struct RowBudget {
    const char* key;
    const char* op;
    bool hasRaw;
    double margin;
    bool absolute;
    const char* note;
};

// Each key must match one the counting process measures; otherwise the lookup yields -1, and a row
// with a budget counts as over. The last two rows have a negative margin and are reported without
// being judged.
const RowBudget ROWS[] = {
    {"serial-write", "serial Write 8 B", true, 40, false, ""},
    {"serial-read", "serial Read, data ready", true, 70, false, ""},
    {"tcp-write", "TCP Write 8 B", true, 50, false, ""},
    {"tcp-read", "TCP Read, data ready (raw: poll, SIGPIPE blocked, puts, recv, puts, fflush, unblocked)", true, 120,
     false, ""},
    {"udp-write", "UDP unicast Write 64 B", true, 70, false, ""},
    {"getser-def", "GetSer among 8, by definition", false, 600, true, ""},
    {"getser-id", "GetSer among 8, by identifier", false, 200, true, ""},
    {"getser-new", "GetSer miss: new serial device among 8", false, 4000, true, ""},
    {"sigpipe-guard", "SIGPIPE guard: 2 rt_sigprocmask", true, -1, false,
     "what a Read adds that blocks SIGPIPE around its lines"},
    {"stdout-flush", "flush of the two lines (stdout not line-buffered)", true, -1, false,
     "what a Read adds that writes its lines before its guard ends"},
};
bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Every dump of the run: its trigger's name and its total of instructions.
std::map<std::string, double> ReadDumps(const std::string& dir)
{
    std::map<std::string, double> totals;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return totals;
    while (dirent* e = readdir(d)) {
        // Matches the cg.%p output name given to callgrind and passes over the log in the same
        // directory.
        if (std::strncmp(e->d_name, "cg.", 3) != 0)
            continue;
        std::ifstream in(dir + "/" + e->d_name);
        std::string line;
        std::string name;
        while (std::getline(in, line)) {
            // The trigger line comes before the totals. The name starts empty for each file, so a
            // dump without a client request, such as the one at program end, is left out.
            if (StartsWith(line, TRIGGER))
                name = line.substr(std::strlen(TRIGGER));
            else if (StartsWith(line, TOTALS) && !name.empty())
                totals[name] = std::strtod(line.c_str() + std::strlen(TOTALS), nullptr);
        }
    }
    closedir(d);
    return totals;
}

// Removes plain files and then the directory itself. It does not descend, so a subdirectory would
// make the final rmdir fail.
void RemoveDir(const std::string& dir)
{
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

// Gives the last line that is not empty, or an empty string when the file cannot be read.
std::string LastLines(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        if (!line.empty())
            last = line;
    }
    return last;
}

// Turns the total of a whole loop into a cost per call: 10240 instructions over 256 calls give 40.
// A missing dump gives -1, which cannot be mistaken for a count.
double PerOp(const std::map<std::string, double>& totals, const std::string& key, int ops)
{
    const auto it = totals.find(key);
    return it == totals.end() ? -1 : it->second / ops;
}

std::string Number(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

std::string InstrCell(double v)
{
    return v < 0 ? "—" : Fmt("%.0f", v);
}

}  // namespace

bool OverBudget(const InstrRow& row)
{
    if (!row.enforced)
        return false;
    // A missing measurement or limit counts as over, so an enforced row cannot pass because its
    // dump is absent. With a limit of 140, 140 passes and 141 does not.
    return row.module < 0 || row.limit < 0 || row.module > row.limit;
}

bool CountInstructions(const std::string& self, const std::string& modulePath, std::vector<InstrRow>* rows,
                       std::string* why)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tqser-instr-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer; afterwards
    // pattern holds the real path.
    if (!mkdtemp(&pattern[0])) {
        *why = "no temporary directory";
        return false;
    }
    const std::string dir = pattern;
    const std::string log = dir + "/valgrind.log";
    const std::string out = "--callgrind-out-file=" + dir + "/cg.%p";
    const pid_t pid = fork();
    if (pid < 0) {
        RemoveDir(dir);
        *why = "fork failed";
        return false;
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The child's normal output is dropped, while its error output goes to the log, whose last
        // line becomes the detail of a failure.
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
        }
        if (logFd >= 0)
            dup2(logFd, STDERR_FILENO);
        // Instrumentation and collection both start off, so start-up and module loading are not
        // counted. The counting process toggles collection, so starting with it on would count the
        // wrong stretches.
        execlp("valgrind", "valgrind", "--tool=callgrind", "--instr-atstart=no", "--collect-atstart=no",
               out.c_str(), self.c_str(), "--count-instructions", "--module", modulePath.c_str(),
               static_cast<char*>(nullptr));
        // Reached when exec fails; ChildFailure reads 127 as "not found". _exit also keeps the
        // child from flushing stdio buffers copied from the parent.
        _exit(127);
    }
    int status = 0;
    const bool ended = WaitChild(pid, RUN_SECONDS, &status);
    *why = ChildFailure(ended, status, "valgrind --tool=callgrind", RUN_SECONDS, ended ? LastLines(log) : std::string());
    const bool ok = why->empty();
    // The dumps must be read before RemoveDir deletes them, as the log was just above.
    const std::map<std::string, double> totals = ok ? ReadDumps(dir) : std::map<std::string, double>();
    RemoveDir(dir);
    if (!ok)
        return false;
    for (const RowBudget& want : ROWS) {
        InstrRow row;
        row.op = want.op;
        // The divisor must match the loop that was run: 40 new devices for getser-new, 256 calls
        // for the others.
        const int ops = std::strcmp(want.key, "getser-new") == 0 ? DEVICE_OPS : OPS;
        row.module = PerOp(totals, Key(want.key, "module"), ops);
        if (want.hasRaw)
            row.raw = PerOp(totals, Key(want.key, "raw"), ops);
        row.enforced = want.margin >= 0;
        row.note = want.note;
        if (want.margin >= 0 && want.absolute) {
            row.limit = want.margin;
            row.budget = "≤ " + Number(want.margin);
        } else if (want.margin >= 0) {
            // With raw at 500 and a margin of 120 the limit is 620. A missing raw count leaves -1,
            // which OverBudget treats as over.
            row.limit = row.raw < 0 ? -1 : row.raw + want.margin;
            row.budget = "≤ raw + " + Number(want.margin);
        }
        rows->push_back(row);
    }
    return true;
}


std::vector<std::string> InstrTable(const std::string& self, const std::string& modulePath)
{
    std::fprintf(stderr, "tqser_bench: instructions per operation (callgrind)\n");
    std::vector<std::string> lines;
    std::vector<InstrRow> rows;
    std::string why;
    // A count that could not be made fails the whole run, and one line with the reason stands in
    // for the table.
    if (!CountInstructions(self, modulePath, &rows, &why)) {
        lines.push_back("instructions per operation: not counted: " + why);
        g_report.failed = true;
        return lines;
    }
    lines.push_back("| operation | module | raw | budget | result |");
    lines.push_back("|---|---|---|---|---|");
    for (const InstrRow& r : rows) {
        std::string result;
        // Rows without a limit get no verdict, so their result cell holds just the note.
        if (r.limit >= 0)
            result = r.module < 0 ? "not measured" : r.module <= r.limit ? "met" : "over";
        if (!r.note.empty())
            result += (result.empty() ? "" : ": ") + r.note;
        if (OverBudget(r))
            g_report.failed = true;
        lines.push_back("| " + r.op + " | " + InstrCell(r.module) + " | " + InstrCell(r.raw) + " | " + r.budget +
                        " | " + result + " |");
    }
    return lines;
}

void PrintInstr(FILE* f, const std::vector<std::string>& lines)
{
    std::fprintf(f, "\nUser-space instructions per operation (callgrind, counted around the measured loops "
                    "only; raw: the plainest code making the same system calls):\n\n");
    for (const std::string& line : lines)
        std::fprintf(f, "%s\n", line.c_str());
}

}  // namespace bench
