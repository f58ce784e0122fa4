#ifndef TQSER_TOOL_SERVEFILE_H
#define TQSER_TOOL_SERVEFILE_H

#include <string>
#include <vector>

#include "bridge/Bridge.h"

// One line of a serve file: the arguments of one bridge.
struct ServeEntry {
    std::string where;  // FILE:LINE
    std::string text;   // the line as written, what a reload compares
    BridgePlan plan;
};

// The words of one line, split at blanks; '...' and "..." hold blanks
// (no escapes inside). False, with `*error`, for an unclosed quote.
bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error);

// Every line of `path` that is neither empty nor a comment ('#' first),
// each read by the bridge's own parser. False, with `*error` naming
// FILE:LINE and what is wrong, when the file cannot be read or a line
// does not parse.
bool ReadServeFile(const std::string& path, std::vector<ServeEntry>* entries, std::string* error);

#endif
