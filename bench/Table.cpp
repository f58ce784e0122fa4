/*
 * Keeps the run's shared settings and collects finished results as Markdown table lines, which the
 * main program prints after the last measure.
 */
#include "Table.h"

#include <cerrno>
#include <cstring>

#include "Harness.h"

namespace bench {

Params g_params;
Report g_report;

void Params::Quick()
{
    quick = true;
    // An explicit --rounds is applied after this call, so it overrides the 2.
    rounds = 2;
    ptyTrips = 20;
    tcpTrips = 20;
    bulk = 256u << 10;
    datagrams = 200;
    lookups = 1000;
    probeOps = 20;
    readyBatches = 2;
    turnSeconds = 30;
}

void Row(const std::string& title, const std::string& who, const std::string& median, const std::string& ratio,
         const std::string& goal, const std::string& verdict)
{
    g_report.rows.push_back("| " + title + " | " + who + " | " + median + " | " + ratio + " | " + goal + " | " +
                            verdict + " |");
}

std::string Spread(const std::vector<double>& v)
{
    std::string text = Fmt("%.3f", Median(v));
    // Quick's two rounds give the median alone; quartiles need four values.
    if (v.size() >= 4)
        text += Fmt(" (%.3f", Quantile(v, 0.25)) + Fmt("–%.3f)", Quantile(v, 0.75));
    return text;
}

std::string Fmt(const char* format, double v)
{
    // Longer results are cut to 63 characters; the format must consume exactly one double.
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

}  // namespace bench
