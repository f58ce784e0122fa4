#ifndef TQSER_TOOL_SESSION_H
#define TQSER_TOOL_SESSION_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Module.h"
#include "base/Args.h"

using Args = std::vector<std::string>;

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
    kit::Module* Load();
    FILE* Out() const { return m_out != nullptr ? m_out : stdout; }
    // Before Load: the module's diagnostic lines are dropped.
    void QuietModule() { m_quiet = true; }

    // Where the tool looks for the module when no path is given, in order.
    static std::vector<std::string> Candidates();

private:
    std::string m_modulePath;
    bool m_quiet;
    std::unique_ptr<kit::Module> m_module;
    FILE* m_out = nullptr;
};

// What every command does first: reads its options, shows its help when
// asked, refuses arguments it does not take and, given `module`, loads the
// module into it. -1 when the command goes on; otherwise its exit status,
// with the help shown or what failed said.
enum class Positional { None, Any };
int ReadCommand(const char* command, const char* usage, Session& session, const Args& args,
                const std::vector<OptionDef>& options, Positional positional, ParsedArgs* parsed,
                kit::Module** module = nullptr);

#endif
