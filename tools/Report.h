#ifndef TQSER_TOOL_REPORT_H
#define TQSER_TOOL_REPORT_H

#include <string>

// Exit statuses of every subcommand.
enum Exit { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

// "tqser: <command>: <message>" on standard error; returns `status`.
int Fail(const char* command, const std::string& message, int status);

// The same line for what is not a failure: a warning, a connection.
void Say(const char* command, const std::string& message);

#endif
