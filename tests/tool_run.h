#ifndef TQSER_TEST_TOOL_RUN_H
#define TQSER_TEST_TOOL_RUN_H

#include <string>
#include <vector>

// Runs the built tqser as a child process (under the emulator in a cross
// build), feeding `input` on its standard input, with a hard deadline.
struct ToolResult {
    int status = -1;  // exit status; -1 when it did not exit normally
    bool timedOut = false;
    std::string out;
    std::string err;
};

ToolResult RunTool(const std::vector<std::string>& args, const std::string& input = "", int deadlineMs = 60000);

// The lines of `text` that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle);

#endif
