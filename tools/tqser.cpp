// tqser: a host for the module, usable from a shell. It loads tqSer.so with
// the dynamic loader and drives it only through ISerManager and ISerBase.
#include <cstring>

#include "Commands.h"
#include "Output.h"

namespace {

const char USAGE[] =
    "usage: tqser [--module PATH] [--quiet] COMMAND [ARGS]\n"
    "Commands:\n"
    "  info                      the module's type, version and note\n"
    "  id [--type ID] DEF...     class and type identifier of definitions\n"
    "  ports [--dev DIR]         serial nodes under /dev and their identifiers\n"
    "  cat DEF [--type ID] [--timeout MS] [--hex]\n"
    "                            stdin to the device, the device to stdout\n"
    "  demo                      a serial line and TCP/UDP peers, all local\n"
    "Options (anywhere on the line):\n"
    "  --module PATH   the module to load; default: the plug-in directory\n"
    "                  relative to this program, then tqSer.so beside it\n"
    "  --quiet         discard the module's diagnostic lines (default: they\n"
    "                  go to standard error, never into the tool's output)\n"
    "'tqser COMMAND --help' describes each command. Exit status: 0 success,\n"
    "1 a device or the module failed, 2 bad arguments.\n";

// `run` gets the arguments without the command's name, and main returns its result as the exit
// status.
struct Command {
    const char* name;
    int (*run)(Session&, const Args&);
};

const Command COMMANDS[] = {
    {"info", RunInfo}, {"id", RunId}, {"ports", RunPorts}, {"cat", RunCat}, {"demo", RunDemo}};

}  // namespace

Session::~Session()
{
    // m_out stays null when no command got as far as diverting the output.
    if (m_out != nullptr)
        std::fclose(m_out);
}

// Loads on the first call and returns the same module afterwards. The Session keeps ownership, so
// the pointer must not outlive it. Null means the reason has already been reported through Fail.
Module* Session::Load()
{
    if (m_module)
        return m_module.get();
    auto module = std::make_unique<Module>();
    if (!module->Load(m_modulePath)) {
        // With no path given there is none to name, so the module's own error text stands alone.
        const std::string what = m_modulePath.empty() ? "" : "cannot load module '" + m_modulePath + "': ";
        Fail("", what + module->Error(), EXIT_FAILED);
        return nullptr;
    }
    m_out = DivertModuleOutput(m_quiet);
    if (m_out == nullptr) {
        Fail("", "cannot set up the output streams", EXIT_FAILED);
        return nullptr;
    }
    // Stored last, so the early return above is taken only once both the module and the output are
    // ready.
    m_module = std::move(module);
    return m_module.get();
}

int main(int argc, char** argv)
{
    std::string modulePath;
    bool quiet = false;
    bool help = false;
    Args rest;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // "--module=" has 9 characters, the same 9 that substr cuts off below.
        if (arg == "--module" || arg.compare(0, 9, "--module=") == 0) {
            if (arg == "--module" && i + 1 >= argc)
                return Fail("", "option '--module' needs a value", EXIT_USAGE);
            // "--module a.so" moves i on to the value, so it is not taken for the command;
            // "--module=a.so" gives the same path.
            modulePath = arg == "--module" ? argv[++i] : arg.substr(9);
            // An empty path stands for the default search, so an explicit one is refused.
            if (modulePath.empty())
                return Fail("", "empty path for '--module'", EXIT_USAGE);
        } else if (arg == "--quiet") {
            // Taken out wherever it stands, so "cat DEF --quiet" works and the command never sees
            // it.
            quiet = true;
        } else if (rest.empty() && (arg == "--help" || arg == "-h")) {
            // Only before the command: in "cat --help" the option goes on to the command.
            help = true;
        } else {
            rest.push_back(arg);
        }
    }
    if (help || rest.empty()) {
        // Help that was asked for goes to stdout with success; a missing command is a usage error
        // on stderr.
        std::fputs(USAGE, help ? stdout : stderr);
        return help ? EXIT_OK : EXIT_USAGE;
    }
    const std::string name = rest.front();
    rest.erase(rest.begin());
    Session session(modulePath, quiet);
    for (const Command& command : COMMANDS)
        if (name == command.name)
            return command.run(session, rest);
    return Fail("", "unknown command '" + name + "'\n" + USAGE, EXIT_USAGE);
}
