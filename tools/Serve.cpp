// serve: every line of a file one bridge, all in one poll loop; a reload
// touches only the lines whose text changed.
#include "Serve.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

#include "Devices.h"
#include "Report.h"
#include "ServeFile.h"
#include "ServeLine.h"
#include "ServeLoop.h"
#include "Signals.h"
#include "Streams.h"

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
    "ttyS1 and ttyS11) are refused; a line whose node is missing takes its\n"
    "device when the node appears, and waits while another line holds it.\n"
    "Status 2 for a FILE that does not parse.\n"
    "  --check        reads FILE as serve would and opens nothing: prints what\n"
    "                 each line would serve and exits 0, or 2 naming FILE:LINE\n";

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

// The devices of `entries` from the one manager: two lines that get one
// device are refused, naming both.
bool TakeDevices(kit::Module& module, const std::vector<ServeEntry>& entries, std::vector<ISerBase*>* devices,
                 std::string* error)
{
    std::map<ISerBase*, const ServeEntry*> owner;
    devices->clear();
    for (const ServeEntry& entry : entries) {
        const CheckedDef& def = entry.plan.opt.def;
        // A node that is not there cannot say which device it is: its line
        // takes one when the node appears.
        std::string resolved;
        std::string ignored;
        if (!def.path.empty() && !ResolveNodePath(def.path, def.settings, &resolved, &ignored)) {
            devices->push_back(nullptr);
            continue;
        }
        ISerBase* dev = module.Manager()->GetSer(def.def.c_str(), def.type);
        if (dev == nullptr) {
            *error = entry.where + ": the manager makes no device for '" + def.def + "' with type " + Hex32(def.type);
            return false;
        }
        const auto found = owner.find(dev);
        if (found != owner.end()) {
            *error = found->second->where + " and " + entry.where + ": '" + found->second->plan.opt.def.def +
                     "' and '" + def.def + "' share the identifier " + Hex32(dev->GetType()) +
                     ": the module holds one device for both";
            return false;
        }
        owner[dev] = &entry;
        devices->push_back(dev);
    }
    return true;
}

bool ReadPlan(kit::Module& module, const std::string& file, std::vector<ServeEntry>* entries,
              std::vector<ISerBase*>* devices, std::string* error)
{
    // Devices are asked for only once the whole file has parsed, so a syntax error makes none.
    return ReadServeFile(file, entries, error) && TakeDevices(module, *entries, devices, error);
}

// Keeps the running lines whose text is in `entries`, ends the others,
// then starts the lines that no running one had.
// How many lines it kept.
std::size_t Apply(const std::vector<ServeEntry>& entries, const std::vector<ISerBase*>& devices, CDeviceBook& book,
                  FILE* out, Lines* lines)
{
    std::vector<bool> kept(entries.size(), false);
    Lines next;
    // The readers of the lines that end are told together, so that their
    // end takes the time of one.
    for (auto& line : *lines)
        if (std::find_if(entries.begin(), entries.end(),
                         [&](const ServeEntry& entry) { return entry.text == line->Text(); }) == entries.end())
            line->RequestStop();
    for (auto& line : *lines) {
        for (std::size_t i = 0; line && i < entries.size(); ++i) {
            if (!kept[i] && entries[i].text == line->Text()) {
                kept[i] = true;
                line->Moved(entries[i].where);
                next.push_back(std::move(line));
            }
        }
        if (line)
            Say("serve", "ending the line '" + line->Text() + "'");
        line.reset();
    }
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!kept[i])
            next.emplace_back(new CServeLine(entries[i], devices[i], book, out));
    lines->swap(next);
    return static_cast<std::size_t>(std::count(kept.begin(), kept.end(), true));
}

void Reload(kit::Module& module, const std::string& file, CDeviceBook& book, FILE* out, Lines* lines)
{
    std::vector<ServeEntry> entries;
    std::vector<ISerBase*> devices;
    std::string error;
    if (!ReadPlan(module, file, &entries, &devices, &error))
        return Say("serve", error + "; the " + std::to_string(lines->size()) + " running lines go on unchanged");
    const std::size_t before = lines->size();
    const std::size_t kept = Apply(entries, devices, book, out, lines);
    Say("serve", "read " + file + " again: " + std::to_string(lines->size()) + " lines (" + std::to_string(kept) +
                     " kept, " + std::to_string(before - kept) + " ended, " + std::to_string(lines->size() - kept) +
                     " started)");
}

// Needs a non-blocking descriptor, as CatchReloadSignal makes it: a read of the empty pipe then
// fails and ends the loop. Several SIGHUPs that came before this fold into one reload.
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

void Loop(kit::Module& module, const std::string& file, CDeviceBook& book, FILE* out, Lines* lines)
{
    const int stopFd = CatchStopSignals();
    const int reloadFd = CatchReloadSignal();
    CServeLoop loop;
    loop.Set(Stepped(*lines));
    Poller poller;
    for (;;) {
        poller.Truncate(0);
        const int stop = poller.Add(stopFd, POLLIN);
        const int reload = poller.Add(reloadFd, POLLIN);
        loop.Watch(poller);
        if (poller.Wait(loop.WaitMs()) < 0 || poller.Revents(stop) != 0)
            return;
        if (poller.Revents(reload) != 0) {
            Drain(reloadFd);
            // Every line back out of the set before any of them goes.
            loop.WakeAll();
            Reload(module, file, book, out, lines);
            // The new set is watched before it is served.
            loop.Set(Stepped(*lines));
            continue;
        }
        loop.Serve(poller);
    }
}

}  // namespace

int RunServe(Session& session, const Args& args)
{
    ParsedArgs parsed;
    const int early = ReadCommand("serve", SERVE_USAGE, session, args, {{"--check", false}}, Positional::Any, &parsed);
    if (early >= 0)
        return early;
    const bool check = parsed.Has("--check");
    if (parsed.positional.size() != 1)
        return Fail("serve", std::string("give one FILE\n") + SERVE_USAGE, EXIT_USAGE);
    const std::string file = parsed.positional[0];
    kit::Module* module = session.Load();
    if (module == nullptr)
        return EXIT_FAILED;
    std::vector<ServeEntry> entries;
    std::vector<ISerBase*> devices;
    std::string error;
    if (!ReadPlan(*module, file, &entries, &devices, &error)) {
        // The devices made on the way go with the manager.
        module->FreeManager();
        return Fail("serve", error, EXIT_USAGE);
    }
    if (check) {
        for (const ServeEntry& entry : entries)
            std::fprintf(session.Out(), "%s\n", Planned(entry).c_str());
        std::fprintf(session.Out(), "%zu %s from %s\n", entries.size(), entries.size() == 1 ? "line" : "lines",
                     file.c_str());
        module->FreeManager();
        return EXIT_OK;
    }
    // Before the lines, which give their devices back to it as they go.
    CDeviceBook book(module->Manager());
    Lines lines;
    Apply(entries, devices, book, session.Out(), &lines);
    Say("serve", std::to_string(lines.size()) + (lines.size() == 1 ? " line from " : " lines from ") + file);
    Loop(*module, file, book, session.Out(), &lines);
    // Every line's reader told first, so that they end together; what was
    // read from the lines reaches their clients, all at once.
    std::vector<BridgeSide*> sides;
    for (const auto& line : lines) {
        line->RequestStop();
        sides.push_back(line->AttachedSide());
    }
    DrainSides(sides, END_DRAIN_MS);
    lines.clear();
    module->FreeManager();
    Say("serve", "stopped");
    return EXIT_OK;
}
