#ifndef TQSER_TOOL_SERVESTATUS_H
#define TQSER_TOOL_SERVESTATUS_H

#include <string>
#include <vector>

#include "bridge/SideFigures.h"

// What the web side shows of serve's lines, and how: the status page's
// snapshot (JSON) and the figures a Prometheus server scrapes. Pure: the
// loop fills the views, these only write them.

struct CLineView {
    std::string name;  // --name, else FILE:LINE
    std::string def;
    std::string runs;   // the line's settings as read back; "" while closed
    std::string state;  // "serving", "waiting", "failed", "stopped"
    std::string event;  // the last thing said of the line
    long long eventMs = 0;
    unsigned long long toLine = 0;
    unsigned long long fromLine = 0;
    unsigned long long dropped = 0;  // from the line, lost with a client that lagged
    unsigned long long reconnects = 0;
    unsigned long long settingsChanges = 0;
    std::vector<CClientView> clients;
};

// The process as Prometheus' own client libraries describe one.
struct CProcessView {
    double cpuSeconds = 0;
    double startSeconds = 0;  // Unix time
    unsigned long long residentBytes = 0;
    unsigned long long virtualBytes = 0;
    unsigned long long openFds = 0;
    unsigned long long maxFds = 0;
};

// A side's figures into the line's view.
void TakeFigures(CSideFigures figures, CLineView* view);

// `text` as a JSON string, quotes included.
std::string JsonString(const std::string& text);
// {"time":..,"lines":[..]} as the page reads it.
std::string StatusJson(const std::vector<CLineView>& lines, long long nowMs);
// The same from the lines' part alone, written once by LinesJson.
std::string LinesJson(const std::vector<CLineView>& lines);
std::string StatusJsonOf(const std::string& linesJson, long long nowMs);
// Prometheus' text format, version 0.0.4: one family a metric, each line
// labelled by its name.
std::string MetricsText(const std::vector<CLineView>& lines, const CProcessView& process);
// This process from /proc; zeros for what cannot be read.
CProcessView ThisProcess();

#endif
