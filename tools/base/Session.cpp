#include "base/Session.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/Report.h"

#ifndef TQSER_MODULE_RELDIR
#define TQSER_MODULE_RELDIR "../lib/tqser"
#endif

namespace {

// The module prints its diagnostics to the process's standard output. The
// tool moves descriptor 1 to standard error (or /dev/null) and keeps the
// original standard output for its own data, so the two never mix.
// Returns the stream for the tool's output, or null on failure.
FILE* DivertModuleOutput(bool discard)
{
    std::fflush(stdout);
    const int data = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (data < 0)
        return nullptr;
    const int target = discard ? open("/dev/null", O_WRONLY | O_CLOEXEC) : 2;
    if (target < 0 || dup2(target, 1) < 0)
        return nullptr;
    if (discard)
        close(target);
    // Line-buffered, so the module's lines keep their place among the tool's
    // messages on standard error.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return fdopen(data, "w");
}

}  // namespace

Session::~Session()
{
    if (m_out != nullptr)
        std::fclose(m_out);
}

std::vector<std::string> Session::Candidates()
{
    const std::string dir = kit::ExeDir();
    // Installed: the plug-in directory relative to bin. Build tree: beside the tool.
    return {dir + "/" + TQSER_MODULE_RELDIR + "/" + kit::MODULE_FILE, dir + "/" + kit::MODULE_FILE};
}

kit::Module* Session::Load()
{
    if (m_module)
        return m_module.get();
    auto module = std::make_unique<kit::Module>();
    const bool loaded = m_modulePath.empty() ? module->LoadFirst(Candidates()) : module->Load(m_modulePath);
    if (!loaded) {
        const std::string what = m_modulePath.empty() ? "" : "cannot load module '" + m_modulePath + "': ";
        Fail("", what + module->Error() + (m_modulePath.empty() ? "\n(use --module PATH)" : ""), EXIT_FAILED);
        return nullptr;
    }
    m_out = DivertModuleOutput(m_quiet);
    if (m_out == nullptr) {
        Fail("", "cannot set up the output streams", EXIT_FAILED);
        return nullptr;
    }
    m_module = std::move(module);
    return m_module.get();
}

int ReadCommand(const char* command, const char* usage, Session& session, const Args& args,
                const std::vector<OptionDef>& options, Positional positional, ParsedArgs* parsed,
                kit::Module** module)
{
    std::string error;
    // One line: the whole usage would push the reason off the screen.
    if (!ParseArgs(args, options, parsed, &error))
        return Fail(command, error + " ('tqser " + std::string(command) + " --help' lists the options)", EXIT_USAGE);
    if (parsed->help)
        return std::fputs(usage, session.Out()), EXIT_OK;
    if (positional == Positional::None && !parsed->positional.empty())
        return Fail(command, "unexpected argument '" + parsed->positional[0] + "'", EXIT_USAGE);
    if (module != nullptr && (*module = session.Load()) == nullptr)
        return EXIT_FAILED;
    return -1;
}
