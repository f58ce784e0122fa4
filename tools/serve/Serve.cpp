// serve: every line of a file one bridge, all in one poll loop; a reload
// touches only the lines whose text changed.
#include "serve/Serve.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <set>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include "base/Options.h"
#include "base/Report.h"
#include "base/Signals.h"
#include "line/Devices.h"
#include "loop/Streams.h"
#include "serve/ServeFile.h"
#include "serve/ServeLine.h"
#include "serve/ServeLoop.h"
#include "serve/ServePlan.h"
#include "serve/ServeSite.h"
#include "serve/ServeWeb.h"
#include "serve/ServeWorkers.h"

namespace {

const char SERVE_USAGE[] =
    "usage: tqser serve [--check] FILE\n"
    "Serves every line of FILE that is neither empty nor starts with '#'; each\n"
    "holds the arguments of one 'tqser bridge' (DEF and its options, see\n"
    "'tqser bridge --help'); words are split at blanks, '...' and \"...\" keep\n"
    "blanks. All lines run in one process; one line's failure never ends\n"
    "another. A line whose node or port is missing is tried again every\n"
    "second; its port stays bound and its clients wait meanwhile.\n"
    "  SIGHUP         reads FILE again: unchanged lines go on with their\n"
    "                 clients, removed lines end, new and changed ones start; a\n"
    "                 FILE that does not parse changes nothing\n"
    "  SIGINT, SIGTERM end the service\n"
    "Lines whose devices the module cannot tell apart (one identifier, as\n"
    "ttyS1 and ttyS11, ttyUSB0 and ttyACM0) run in worker processes of the\n"
    "service, each with a manager of its own; two lines that name one node\n"
    "are refused. A line whose node is missing takes its device when the node\n"
    "appears, and waits while another line holds it.\n"
    "Status 2 for a FILE that does not parse.\n"
    "  --check        reads FILE as serve would and opens nothing: prints what\n"
    "                 each line would serve and exits 0, or 2 naming FILE:LINE\n"
    "  --http [HOST:]PORT  a web page of the lines (/), a console per line in the\n"
    "                 browser, Prometheus figures (/metrics); HOST 127.0.0.1 when\n"
    "                 left out; beyond loopback it needs TLS and --tls-ca or\n"
    "                 --http-users\n"
    "  --tls-cert FILE, --tls-key FILE  the web side speaks TLS\n"
    "  --tls-ca FILE  browsers must show a certificate of this authority\n"
    "  --http-users FILE  who may log in: a 'name:crypt-hash:ro|rw' a line,\n"
    "                 hashes as mkpasswd writes them; ro users watch, rw type\n";

// What a line would serve, for --check: "FILE:LINE: serial device
// /dev/ttyUSB0 on 127.0.0.1:7000, up to 2 clients, RFC 2217".
std::string Planned(const ServeEntry& entry)
{
    const BridgePlan& plan = entry.plan;
    std::string text = entry.where + ": " + DescribeTarget(plan.opt.def.type, plan.opt.def.def);
    std::string host;
    long port = 0;
    if (!plan.listen.empty() && SplitListen(plan.listen, &host, &port).empty())
        text += " on " + host + ":" + std::to_string(port) + (plan.clients == 1 ? ", one client" : ", up to " + std::to_string(plan.clients) + " clients");
    else if (!plan.connect.empty())
        text += " dialling out to " + plan.connect;
    else
        text += " on a pseudo-terminal linked from " + plan.pty;
    return text + (plan.rfc2217 ? ", RFC 2217" : "");
}

using Lines = std::vector<std::unique_ptr<CServeLine>>;

// The service's lines, and those a reload ended whose readers have not
// stopped yet.
struct Running {
    Lines lines;
    Lines retiring;
};

// The running lines, for the web side.
class CRunningLines : public ISiteLines {
public:
    explicit CRunningLines(const std::vector<std::unique_ptr<CServeLine>>& lines) : m_lines(lines) {}
    std::vector<ISiteLine*> Lines() const override
    {
        std::vector<ISiteLine*> out;
        for (const auto& line : m_lines)
            out.push_back(line.get());
        return out;
    }

private:
    const std::vector<std::unique_ptr<CServeLine>>& m_lines;
};

// Lets go of the ended lines whose readers have stopped.
void Sweep(Lines* retiring)
{
    Lines left;
    for (auto& line : *retiring)
        if (!line->Retired())
            left.push_back(std::move(line));
    retiring->swap(left);
}

// How often the loop looks at the ended lines' readers: at most a reader's
// slice (1 s) after a reload.
const int SWEEP_MS = 20;

// Keeps the running lines whose text is in `entries`, ends the others
// without waiting for their readers, then starts the lines that no
// running one had.
void Apply(const std::vector<ServeEntry>& entries, const std::vector<ISerBase*>& devices, CDeviceBook& book,
           FILE* out, Running* running)
{
    Lines* lines = &running->lines;
    std::vector<bool> kept(entries.size(), false);
    Lines next;
    for (auto& line : *lines) {
        for (std::size_t i = 0; line && i < entries.size(); ++i) {
            if (!kept[i] && entries[i].text == line->Text()) {
                kept[i] = true;
                line->Moved(entries[i].where);
                line->ReadCertificatesAgain();
                next.push_back(std::move(line));
            }
        }
        if (!line)
            continue;
        Say("serve", "ending the line '" + line->Text() + "'");
        line->Retire();
        running->retiring.push_back(std::move(line));
    }
    Sweep(&running->retiring);
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!kept[i])
            next.emplace_back(new CServeLine(entries[i], devices[i], book, out));
    lines->swap(next);
}

void Reload(kit::Module& module, const std::string& file, CDeviceBook& book, FILE* out, Running* lines,
            Service* service)
{
    Plan plan;
    std::string error;
    if (!ReadPlan(module, file, service->group, &plan, &error)) {
        if (service->group == 0)
            Say("serve", error + "; the running lines go on unchanged");
        return;
    }
    Apply(plan.entries, plan.devices, book, out, lines);
    if (service->group != 0)
        return;
    std::size_t kept = 0;
    for (const std::string& text : plan.texts)
        kept += std::count(service->texts.begin(), service->texts.end(), text) != 0 ? 1 : 0;
    Say("serve", "read " + file + " again: " + std::to_string(plan.total) + " lines (" + std::to_string(kept) +
                     " kept, " + std::to_string(service->texts.size() - std::min(kept, service->texts.size())) +
                     " ended, " + std::to_string(plan.total - kept) + " started)");
    if (plan.groups > service->workers.size() + 1)
        Say("serve", "lines whose devices clash with others need worker processes the service did not start: "
                     "they run from its next start (systemctl restart tqser)");
    // Moved, not copied: a vector's copy pulls in a C++ runtime function
    // (bad_array_new_length) newer than the boards' runtime.
    service->texts.swap(plan.texts);
}

void Drain(int fd)
{
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

std::vector<IStepped*> Stepped(const Lines& lines)
{
    std::vector<IStepped*> stepped;
    for (const auto& line : lines)
        stepped.push_back(line.get());
    return stepped;
}

std::vector<IStepped*> SteppedWith(const Lines& lines, CServeSite* site)
{
    std::vector<IStepped*> stepped = Stepped(lines);
    if (site != nullptr)
        stepped.push_back(site);
    return stepped;
}

void Loop(kit::Module& module, const std::string& file, CDeviceBook& book, FILE* out, Running* running,
          Service* service, CServeWeb* web)
{
    CServeSite* site = web != nullptr ? &web->Site() : nullptr;
    Lines* lines = &running->lines;
    const int stopFd = CatchStopSignals();
    const int reloadFd = CatchReloadSignal();
    const int childFd = service->workers.empty() ? -1 : CatchChildSignal();
    // One that ended before the signal was caught.
    if (childFd >= 0 && WorkerLost(service)) {
        SignalWorkers(service->workers, SIGTERM);
        return;
    }
    CServeLoop loop;
    if (site != nullptr)
        site->UseLoop(&loop);
    loop.Set(SteppedWith(*lines, site));
    Poller poller;
    for (;;) {
        poller.Truncate(0);
        const int stop = poller.Add(stopFd, POLLIN);
        const int reload = poller.Add(reloadFd, POLLIN);
        const int child = childFd >= 0 ? poller.Add(childFd, POLLIN) : -1;
        loop.Watch(poller);
        Sweep(&running->retiring);
        const int waitMs = running->retiring.empty() ? loop.WaitMs() : SoonerMs(loop.WaitMs(), SWEEP_MS);
        if (poller.Wait(waitMs) < 0 || poller.Revents(stop) != 0) {
            SignalWorkers(service->workers, SIGTERM);
            return;
        }
        if (poller.Revents(child) != 0) {
            Drain(childFd);
            if (WorkerLost(service)) {
                SignalWorkers(service->workers, SIGTERM);
                return;
            }
        }
        if (poller.Revents(reload) != 0) {
            Drain(reloadFd);
            SignalWorkers(service->workers, SIGHUP);
            // Every line back out of the set before any of them goes.
            loop.WakeAll();
            Reload(module, file, book, out, running, service);
            if (web != nullptr)
                web->Reload("serve");
            // The new set is watched before it is served.
            loop.Set(SteppedWith(*lines, site));
            continue;
        }
        loop.Serve(poller);
    }
}

// Serves `plan` (the group of `service`) until a stop signal: the lines,
// the loop, the end.
int Serve(Session& session, kit::Module& module, const std::string& file, Plan& plan, Service* service,
          const WebPlan& web)
{
    // Before the lines, which give their devices back to it as they go.
    CDeviceBook book(module.Manager());
    Running running;
    // The web side is the first process's: before the lines, so that their
    // first events are kept for the page.
    const CRunningLines shown(running.lines);
    std::unique_ptr<CServeWeb> site;
    if (!web.http.empty() && service->group == 0) {
        std::string error;
        site.reset(new CServeWeb(shown));
        const int status = site->Start(web, &error);
        if (status != EXIT_OK) {
            SignalWorkers(service->workers, SIGTERM);
            module.FreeManager();
            return Fail("serve", "--http: " + error, status);
        }
    }
    Apply(plan.entries, plan.devices, book, session.Out(), &running);
    if (service->group == 0) {
        const std::size_t apart = plan.total - plan.entries.size();
        Say("serve", std::to_string(plan.total) + (plan.total == 1 ? " line from " : " lines from ") + file +
                         (apart == 0 ? "" : " (" + std::to_string(apart) + " in " +
                                                std::to_string(service->workers.size()) +
                                                " worker processes: their devices clash with others')"));
    }
    Loop(module, file, book, session.Out(), &running, service, site.get());
    if (site)
        site->Site().Stop();
    // Every line's reader told first, so that they end together; what was
    // read from the lines reaches their clients, all at once.
    std::vector<BridgeSide*> sides;
    for (const auto& line : running.lines) {
        line->RequestStop();
        sides.push_back(line->AttachedSide());
    }
    DrainSides(sides, END_DRAIN_MS);
    running.lines.clear();
    running.retiring.clear();
    module.FreeManager();
    return EXIT_OK;
}

}  // namespace

int RunServe(Session& session, const Args& args)
{
    ParsedArgs parsed;
    const int early = ReadCommand("serve", SERVE_USAGE, session, args, CommandOptions("serve"), Positional::Any, &parsed);
    if (early >= 0)
        return early;
    const bool check = parsed.Has("--check");
    WebPlan web;
    std::string wrong = ReadWebPlan(parsed, &web);
    if (wrong.empty() && web.http.empty() && (parsed.Has("--tls-cert") || parsed.Has("--tls-key") || parsed.Has("--tls-ca")))
        wrong = "--tls-cert, --tls-key and --tls-ca are for --http; give --http [HOST:]PORT";
    if (!wrong.empty())
        return Fail("serve", wrong, EXIT_USAGE);
    if (parsed.positional.size() != 1)
        return Fail("serve", std::string("give one FILE\n") + SERVE_USAGE, EXIT_USAGE);
    const std::string file = parsed.positional[0];
    kit::Module* module = session.Load();
    if (module == nullptr)
        return EXIT_FAILED;
    Plan plan;
    std::string error;
    if (!ReadPlan(*module, file, 0, &plan, &error)) {
        // The devices made on the way go with the manager.
        module->FreeManager();
        return Fail("serve", error, EXIT_USAGE);
    }
    if (check) {
        std::vector<ServeEntry> all;
        ReadServeFile(file, &all, &error);
        for (const ServeEntry& entry : all)
            std::fprintf(session.Out(), "%s\n", Planned(entry).c_str());
        std::fprintf(session.Out(), "%zu %s from %s%s\n", all.size(), all.size() == 1 ? "line" : "lines", file.c_str(),
                     plan.groups > 1 ? (" (in " + std::to_string(plan.groups) + " processes)").c_str() : "");
        module->FreeManager();
        return EXIT_OK;
    }
    Service service;
    service.texts.swap(plan.texts);
    if (StartWorkers(*module, plan.groups, &service)) {
        // A worker: its own group, from its own manager.
        Plan own;
        if (!ReadPlan(*module, file, service.group, &own, &error)) {
            module->FreeManager();
            return EXIT_FAILED;
        }
        Serve(session, *module, file, own, &service, web);
        return EXIT_OK;
    }
    const int served = Serve(session, *module, file, plan, &service, web);
    const int waited = WaitWorkers(service.workers);
    if (served != EXIT_OK)
        return served;
    const int status = service.workerLost ? EXIT_FAILED : waited;
    Say("serve", "stopped");
    return status;
}
