/*
 * Writes the tool's messages to standard error in one format.
 */
#include "Report.h"

#include <cstdio>

int Fail(const char* command, const std::string& message, int status)
{
    Say(command, message);
    return status;
}

void Say(const char* command, const std::string& message)
{
    // Null flushes all output streams, so earlier output precedes the message.
    std::fflush(nullptr);
    std::fprintf(stderr, "tqser: %s%s%s\n", command, *command ? ": " : "", message.c_str());
}
