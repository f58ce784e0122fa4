#ifndef TQSER_BENCH_TABLE_H
#define TQSER_BENCH_TABLE_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// How much each measure does; --quick makes it a few iterations of each.
struct Params {
    bool quick = false;
    int rounds = 21;
    int ptyTrips = 3000;
    int tcpTrips = 5000;
    std::size_t bulk = 16u << 20;
    int datagrams = 20000;
    int lookups = 200000;
    int probeOps = 200;
    int turnSeconds = 120;
    int readyBatches = 200;
    // Why this run has no private mount namespace; empty when it has one.
    std::string mountSkip;

    void Quick();
};

// The rows of the results table, in the order the measures ran, and
// whether any of them failed or missed a checked goal.
struct Report {
    FILE* out = stdout;
    bool failed = false;
    std::vector<std::string> rows;
};

extern Params g_params;
extern Report g_report;

// One row: | case | contender | median | ratio to raw | goal | result |.
void Row(const std::string& title, const std::string& who, const std::string& median, const std::string& ratio,
         const std::string& goal, const std::string& verdict);

// The median and, over several rounds, the middle half of the rounds.
std::string Spread(const std::vector<double>& v);

std::string Fmt(const char* format, double v);
// `what` and the text of errno.
std::string Errno(const std::string& what);

}  // namespace bench

#endif
