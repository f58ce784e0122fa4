#ifndef TQSER_TOOL_COMMANDS_H
#define TQSER_TOOL_COMMANDS_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Module.h"

// Exit statuses of every subcommand.
enum Exit { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

// What a subcommand gets: the module, loaded on first use, and the stream
// for the tool's own output.
class Session {
public:
    Session(std::string modulePath, bool quiet) : m_modulePath(std::move(modulePath)), m_quiet(quiet) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Loads the module and moves its diagnostics off standard output; on
    // failure prints why and returns null.
    Module* Load();
    FILE* Out() const { return m_out != nullptr ? m_out : stdout; }

private:
    std::string m_modulePath;
    bool m_quiet;
    std::unique_ptr<Module> m_module;
    FILE* m_out = nullptr;
};

using Args = std::vector<std::string>;

int RunInfo(Session& session, const Args& args);
int RunId(Session& session, const Args& args);
int RunPorts(Session& session, const Args& args);
int RunCat(Session& session, const Args& args);
int RunDemo(Session& session, const Args& args);

// "tqser: <command>: <message>" on standard error; returns `status`.
int Fail(const char* command, const std::string& message, int status);

#endif
