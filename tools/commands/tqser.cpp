// tqser: a host for the module, usable from a shell. It loads tqSer.so with
// the dynamic loader and drives it only through ISerManager and ISerBase.
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "base/Report.h"
#include "base/Session.h"
#include "bridge/Bridge.h"
#include "commands/BridgeWeb.h"
#include "commands/Cat.h"
#include "commands/Demo.h"
#include "commands/Ports.h"
#include "commands/Query.h"
#include "commands/Term.h"
#include "serve/Serve.h"

#ifndef TQSER_VERSION
// Used when the build does not define a version.
#define TQSER_VERSION "0"
#endif

namespace {

const char USAGE[] =
    "usage: tqser [--module PATH] [--quiet] COMMAND [ARGS]\n"
    "       tqser --version | --help\n"
    "Commands:\n"
    "  demo                      a serial line and TCP/UDP peers, all local\n"
    "  info                      the module's type, version and note\n"
    "  id [--type ID] DEF...     class, type identifier, note and what a line runs\n"
    "  ports [--dev DIR] [--sys DIR]\n"
    "                            serial nodes: class, USB vendor:product, serial\n"
    "                            number, product, by-id names, driver, holder\n"
    "  cat DEF [--timeout MS] [LINE OPTIONS]\n"
    "                            stdin to the device, the device to stdout\n"
    "  term DEF [--map MAP] [--echo] [--verbose] [--send-cmd CMD]\n"
    "      [--receive-cmd CMD] [LINE OPTIONS]\n"
    "                            an interactive terminal; Ctrl-T ? for its keys\n"
    "  bridge DEF (--listen [HOST:]PORT [--clients N] [--idle-timeout S]\n"
    "      [--allow CIDR] | --connect HOST:PORT | --pty LINK) [--rfc2217]\n"
    "      [LINE OPTIONS]\n"
    "                            serve the device to TCP clients, over a\n"
    "                            connection it dials, or to programs that open\n"
    "                            the pseudo-terminal LINK\n"
    "  serve [--check] FILE      the bridges of FILE, one a line, in one\n"
    "                            process; SIGHUP reads FILE again\n"
    "LINE OPTIONS: -b RATE, -d BITS, -p PARITY, -s STOP, -f|--flow n|h|x,\n"
    "  --lower-dtr, --lower-rts, --no-reset, --hex, --timestamp, --log FILE,\n"
    "  --log-both, --reconnect, --no-lock, --type ID (each command's --help)\n"
    "DEF: NODE:SPEED,PARITY,BITS,STOP for a serial line (ttyUSB0:115200,N,8,1,\n"
    "ttyUSB0:115200n81, 'ttyUSB0 115200 8N1'; a bare node or any path to it\n"
    "means NODE:9600,N,8,1), [u|b]A.B.C.D:PORT\n"
    "for TCP, UDP unicast or UDP broadcast, or NAME:PORT for TCP to a host\n"
    "name (plc.local:502, localhost:502), resolved to its IPv4 address.\n"
    "Options (anywhere on the line):\n"
    "  --module PATH   the module to load; default: the plug-in directory\n"
    "                  relative to this program, then tqSer.so beside it\n"
    "  --quiet         discard the module's diagnostic lines (default: they\n"
    "                  go to standard error, never into the tool's output)\n"
    "  --version       the tool's version and the module's version and note\n"
    "'tqser COMMAND --help' describes each command and its options. Exit\n"
    "status: 0 success, 1 a device or the module failed, 2 bad arguments;\n"
    "cat and term stopped by SIGINT, SIGTERM or SIGHUP: 128 + the signal.\n";

// Ties the word typed on the command line to the function that runs it. That function gets the
// arguments after the word and returns the exit status of the process.
struct Command {
    const char* name;
    int (*run)(Session&, const Args&);
};

// A command can be reached once it is listed here; the usage text above is kept by hand and does
// not follow from this table.
const Command COMMANDS[] = {{"demo", RunDemo}, {"info", RunInfo}, {"id", RunId},
                            {"ports", RunPorts}, {"cat", RunCat},
                            {"term", RunTerm}, {"bridge", RunBridgeCommand},
                            {"serve", RunServe}};

int PrintVersion(Session& session)
{
    // Printed before the module is loaded, so the tool's own version appears even when loading
    // fails.
    std::printf("tqser %s\n", TQSER_VERSION);
    kit::Module* module = session.Load();
    if (module == nullptr)
        return EXIT_FAILED;
    std::fprintf(session.Out(), "module %s, version %d: %s\n", module->Path().c_str(), module->Version(),
                 module->Note());
    return EXIT_OK;
}

// A stream closed at start would be taken by the first descriptor the
// tool opens (its stop pipe read as input, a socket written as output).
void FillClosedStreams()
{
    // Goes upward because open returns the lowest free descriptor: with 0 open and 1 closed it
    // returns 1, the very one being filled. In the other direction, with 0 and 1 both closed, the
    // file meant for 1 would land on 0.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
}

}  // namespace

int main(int argc, char** argv)
{
    // Has to come before anything that opens a descriptor, the session and the module included.
    FillClosedStreams();
    std::string modulePath;
    bool quiet = false;
    bool help = false;
    bool version = false;
    Args rest;
    // --module and --quiet are taken out wherever they stand. --help and --version count as the
    // tool's own just until the first other word: in "term --help" rest already holds "term", so
    // --help is passed on to that command.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // "--module=" is nine characters long, so "--module=x.so" leaves "x.so" after substr(9).
        if (arg == "--module" || arg.compare(0, 9, "--module=") == 0) {
            if (arg == "--module" && i + 1 >= argc)
                return Fail("", "option '--module' needs a value", EXIT_USAGE);
            // ++i also consumes the value, so it is not read as a command; the test above makes
            // sure that there is one.
            modulePath = arg == "--module" ? argv[++i] : arg.substr(9);
            // Catches "--module=" with nothing after it. In the session an empty path stands for
            // the option not being given, so it must not come from the user.
            if (modulePath.empty())
                return Fail("", "empty path for '--module'", EXIT_USAGE);
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (rest.empty() && (arg == "--help" || arg == "-h")) {
            help = true;
        } else if (rest.empty() && arg == "--version") {
            version = true;
        } else {
            rest.push_back(arg);
        }
    }
    // Built after the whole line is read, because --module and --quiet may follow the command.
    Session session(modulePath, quiet);
    // With both options given, --help wins and no module is loaded.
    if (version && !help)
        return PrintVersion(session);
    // The same text serves two cases: asked for, it goes to standard output with success; with no
    // command given, it goes to standard error with EXIT_USAGE.
    if (help || rest.empty()) {
        std::fputs(USAGE, help ? stdout : stderr);
        return help ? EXIT_OK : EXIT_USAGE;
    }
    // Copied, not referenced, because the erase below moves the next argument into the front slot.
    const std::string name = rest.front();
    rest.erase(rest.begin());
    // Names must match in full; abbreviations fall through to the error below.
    for (const Command& command : COMMANDS)
        if (name == command.name)
            return command.run(session, rest);
    return Fail("", "unknown command '" + name + "'\n" + USAGE, EXIT_USAGE);
}
