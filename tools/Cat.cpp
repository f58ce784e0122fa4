// cat: standard input to a device, the device to standard output.
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

#include "Cli.h"
#include "Commands.h"
#include "Link.h"
#include "Output.h"

namespace {

const char CAT_USAGE[] =
    "usage: tqser cat DEF [--type ID] [--timeout MS] [--hex]\n"
    "Opens the device through the manager, copies standard input to it and\n"
    "what it sends to standard output, until input has ended and the device\n"
    "has been idle for the time-out; a TCP peer that closes also ends it.\n"
    "  --type ID      request type for GetSer (see 'tqser id --help'); by\n"
    "                 default inferred from DEF as 'id' does\n"
    "  --timeout MS   idle time after the end of input, default 1000\n"
    "  --hex          show the received bytes as a hex dump\n"
    "The module's diagnostic lines go to standard error (--quiet drops them).\n";

const int DEFAULT_IDLE_MS = 1000;
const long MAX_IDLE_MS = 3600000;
const int NET_SLICE_MS = 50;  // a serial Read waits its own 100 ms
const int CHUNK = 4096;

using Clock = std::chrono::steady_clock;

struct CatOptions {
    std::string def;
    int type = 0;
    int idleMs = DEFAULT_IDLE_MS;
    bool hex = false;
};

// 1 read, 0 nothing yet, -1 end of input.
int PumpInput(Link& link, bool* writeFailed)
{
    pollfd pfd = {0, POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0)
        return 0;
    unsigned char buf[CHUNK];
    const ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return 0;
    if (n <= 0)
        return -1;
    *writeFailed = !link.WriteAll(buf, static_cast<int>(n));
    return 1;
}

int Copy(Link& link, const CatOptions& opt, FILE* out, const std::string& target)
{
    HexDump dump(out);
    unsigned char buf[CHUNK];
    bool inputEnded = false;
    auto lastActivity = Clock::now();
    for (;;) {
        if (!inputEnded) {
            bool writeFailed = false;
            const int in = PumpInput(link, &writeFailed);
            if (writeFailed)
                return Fail("cat", "write to " + target + " failed", EXIT_FAILED);
            if (in != 0)
                lastActivity = Clock::now();
            inputEnded = in < 0;
        }
        int count = 0;
        const Link::Got got = link.Read(buf, sizeof buf, NET_SLICE_MS, &count);
        if (got == Link::Got::Failed)
            return Fail("cat", "read from " + target + " failed", EXIT_FAILED);
        if (got == Link::Got::PeerClosed) {
            Fail("cat", "the peer closed the connection (" + target + ")", EXIT_OK);
            break;
        }
        if (got == Link::Got::Data) {
            lastActivity = Clock::now();
            if (opt.hex)
                dump.Add(buf, static_cast<std::size_t>(count));
            else if (!WriteAll(out, buf, static_cast<std::size_t>(count)))
                return Fail("cat", "cannot write to standard output", EXIT_FAILED);
        }
        const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastActivity);
        if (inputEnded && idle.count() >= opt.idleMs)
            break;
    }
    dump.Finish();
    return EXIT_OK;
}

int ParseCat(const Args& args, FILE* out, CatOptions* opt)
{
    ParsedArgs parsed;
    std::string error;
    if (!ParseArgs(args, {{"--type", true}, {"--timeout", true}, {"--hex", false}}, &parsed, &error))
        return Fail("cat", error + "\n" + CAT_USAGE, EXIT_USAGE);
    if (parsed.help) {
        std::fputs(CAT_USAGE, out);
        return -1;
    }
    if (parsed.positional.size() != 1)
        return Fail("cat",
                    parsed.positional.empty() ? "no definition given"
                                              : "unexpected argument '" + parsed.positional[1] + "'",
                    EXIT_USAGE);
    opt->def = parsed.positional[0];
    opt->type = InferType(opt->def);
    if (parsed.Has("--type") && !ParseType(parsed.values["--type"], &opt->type))
        return Fail("cat", "bad type identifier '" + parsed.values["--type"] + "' for --type", EXIT_USAGE);
    long idle = DEFAULT_IDLE_MS;
    if (parsed.Has("--timeout") && !ParseNumber(parsed.values["--timeout"], 0, MAX_IDLE_MS, &idle))
        return Fail("cat", "bad time-out '" + parsed.values["--timeout"] + "' for --timeout (0 to 3600000 ms)",
                    EXIT_USAGE);
    opt->idleMs = static_cast<int>(idle);
    opt->hex = parsed.Has("--hex");
    return EXIT_OK;
}

}  // namespace

int RunCat(Session& session, const Args& args)
{
    CatOptions opt;
    const int parsed = ParseCat(args, session.Out(), &opt);
    if (parsed != EXIT_OK)
        return parsed < 0 ? EXIT_OK : parsed;
    Module* module = session.Load();
    if (module == nullptr)
        return EXIT_FAILED;
    ISerBase* dev = module->Manager()->GetSer(opt.def.c_str(), opt.type);
    if (dev == nullptr) {
        module->FreeManager();
        return Fail("cat", "the manager makes no device for '" + opt.def + "' with type " + Hex32(opt.type),
                    EXIT_FAILED);
    }
    int status = EXIT_FAILED;
    if (dev->Open(opt.def.c_str()) != 1) {
        Fail("cat", DescribeOpenFailure(opt.type, dev, opt.def), EXIT_FAILED);
    } else {
        Link link(dev, opt.type, opt.def);
        status = Copy(link, opt, session.Out(), DescribeTarget(opt.type, dev));
    }
    // Devices outlive Close until the manager goes; the host closes first.
    dev->Close();
    module->FreeManager();
    return status;
}
