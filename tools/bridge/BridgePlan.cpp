// bridge's options read into its plan: the side it serves (--listen,
// --connect, --pty), the clients' limits, RFC 2217, --allow, TLS.
#include "bridge/Bridge.h"

#include <cstdlib>
#include <grp.h>
#include <string>
#include <vector>

#include "base/Args.h"
#include "bridge/BridgeConnect.h"
#include "bridge/BridgeSide.h"
#include "bridge/Cidr.h"
#include "bridge/Endpoint.h"
#include "line/Definition.h"
#include "line/Devices.h"

namespace {

// A day, in seconds: the longest --idle-timeout.
const long MAX_IDLE_S = 86400;

}  // namespace

std::string SplitListen(const std::string& where, std::string* host, long* port)
{
    // A bare port such as "7000" gets the loopback address, so other machines reach the bridge
    // only when a host is named.
    return SplitHostPort(where, "--listen", "127.0.0.1", host, port);
}

namespace {

// --pty-group GROUP (a name or a number) and --pty-mode MODE (octal, as
// chmod takes it), with --pty only.
std::string ReadPtyAccess(ParsedArgs& parsed, BridgePlan* plan)
{
    if ((parsed.Has("--pty-group") || parsed.Has("--pty-mode")) && !parsed.Has("--pty"))
        return "--pty-group and --pty-mode are for the slave of --pty LINK";
    if (parsed.Has("--pty-group")) {
        const std::string& name = parsed.values["--pty-group"];
        // Names are looked up first, so a group whose name is all digits wins over the group with
        // that number. A plain number need not belong to a known group. It can't be negative,
        // which leaves -1 to mean that no group was given.
        const struct group* found = getgrnam(name.c_str());
        if (found != nullptr)
            plan->ptyGroup = static_cast<long>(found->gr_gid);
        else if (!ParseNumber(name, 0, 0x7FFFFFFF, &plan->ptyGroup))
            return "no group '" + name + "' for --pty-group (a group's name or number)";
    }
    if (parsed.Has("--pty-mode")) {
        const std::string& mode = parsed.values["--pty-mode"];
        char* end = nullptr;
        const long value = std::strtol(mode.c_str(), &end, 8);
        // strtol stops at the first character that is not an octal digit: "0660" is read whole,
        // while "0680" leaves `end` at the 8 and is refused. Empty text needs its own test, since
        // it would pass as 0 with `end` at the terminator.
        if (mode.empty() || *end != '\0' || value < 0 || value > 0777)
            return "mode '" + mode + "' for --pty-mode is not an octal mode (0 to 0777, as 0660)";
        plan->ptyMode = value;
    }
    return "";
}

}  // namespace

namespace {

// --tls-cert and --tls-key serve TLS to --listen's clients (--tls-ca asks
// each for a certificate of those authorities); --tls dials out over TLS.
std::string ReadTls(ParsedArgs& parsed, BridgePlan* plan)
{
    // An option that wasn't given reads as an empty string, so the test for empty file names below
    // has to ask Has as well.
    const auto value = [&](const char* name) { return parsed.Has(name) ? parsed.values[name] : std::string(); };
    plan->tlsCert = value("--tls-cert");
    plan->tlsKey = value("--tls-key");
    plan->tlsCa = value("--tls-ca");
    const bool files = parsed.Has("--tls-cert") || parsed.Has("--tls-key") || parsed.Has("--tls-ca");
    if (parsed.Has("--pty") && (files || parsed.Has("--tls")))
        return "TLS is for TCP clients: give --tls options with --listen or --connect";
    // From here on a certificate implies a key, so the later checks look at --tls-cert alone.
    if (parsed.Has("--tls-cert") != parsed.Has("--tls-key"))
        return "give --tls-cert FILE and --tls-key FILE together";
    if ((parsed.Has("--tls-cert") && plan->tlsCert.empty()) || (parsed.Has("--tls-key") && plan->tlsKey.empty()) ||
        (parsed.Has("--tls-ca") && plan->tlsCa.empty()))
        return "empty file name for a --tls option";
    if (parsed.Has("--listen")) {
        if (parsed.Has("--tls"))
            return "--tls dials out over TLS: with --listen, --tls-cert FILE --tls-key FILE serve it";
        if (parsed.Has("--tls-ca") && !parsed.Has("--tls-cert"))
            return "--tls-ca asks clients for certificates: give the server's with --tls-cert FILE --tls-key FILE";
        // The certificate is what turns TLS on for a listener; without one it serves plain TCP.
        plan->tls = parsed.Has("--tls-cert");
        return "";
    }
    // Reached with --connect, where the files are optional and --tls alone is enough, and with
    // --pty, which has no TLS option left by now and gets false.
    if (files && !parsed.Has("--tls"))
        return "--tls-cert, --tls-key and --tls-ca dial out over TLS with --tls";
    plan->tls = parsed.Has("--tls");
    return "";
}

}  // namespace

// The checks run in order and the first error is returned. The plan may be partly filled by then,
// so it is usable only when the result is empty.
std::string ReadBridgePlan(ParsedArgs& parsed, BridgePlan* plan)
{
    const DeviceArgs& opt = plan->opt;
    // Each option given counts 1, so both none (0) and two together (2) are refused. The later
    // checks rely on there being exactly one side.
    const int sides = int(parsed.Has("--listen")) + int(parsed.Has("--connect")) + int(parsed.Has("--pty"));
    if (sides != 1)
        return "give one of --listen [HOST:]PORT, --connect HOST:PORT and --pty LINK";
    // Without --clients the plan keeps its default of 1. The test for --listen comes first, so
    // with another side the number isn't parsed and the same message covers both mistakes.
    if (parsed.Has("--clients") &&
        (!parsed.Has("--listen") || !ParseNumber(parsed.values["--clients"], 1, MAX_CLIENTS, &plan->clients)))
        return "bad number '" + parsed.values["--clients"] + "' for --clients (1 to " + std::to_string(MAX_CLIENTS) +
               ", with --listen)";
    // The range starts at 1 because 0 is the plan's value for an option not given.
    // CBridgeEnds::Attach turns the seconds into milliseconds, at most 86400000.
    if (parsed.Has("--idle-timeout") &&
        (!parsed.Has("--listen") || !ParseNumber(parsed.values["--idle-timeout"], 1, MAX_IDLE_S, &plan->idleS)))
        return "bad number of seconds '" + parsed.values["--idle-timeout"] + "' for --idle-timeout (1 to " +
               std::to_string(MAX_IDLE_S) + ", with --listen)";
    if (parsed.Has("--connect")) {
        std::string host;
        long port = 0;
        // Split only to report a bad target now; the plan keeps the text, and CDialer::Create
        // splits it again when it resolves the host.
        const std::string error = SplitConnectTarget(parsed.values["--connect"], &host, &port);
        if (!error.empty())
            return error;
        plan->connect = parsed.values["--connect"];
    }
    const std::string tls = ReadTls(parsed, plan);
    if (!tls.empty())
        return tls;
    plan->rfc2217 = parsed.Has("--rfc2217");
    if (plan->rfc2217 && parsed.Has("--pty"))
        return "--rfc2217 serves TCP clients: give it with --listen [HOST:]PORT or --connect HOST:PORT";
    // Needs plan->opt already filled: RFC 2217 clients change serial settings, which other kinds
    // of device lack.
    if (plan->rfc2217 && ClassOfRequest(opt.def.type) != DeviceClass::Serial)
        return "--rfc2217 needs a serial line, not '" + opt.def.def + "'";
    plan->keepSettings = parsed.Has("--keep-settings");
    if (plan->keepSettings && !plan->rfc2217)
        return "--keep-settings keeps what RFC 2217 clients set: give it with --rfc2217";
    if (parsed.Has("--allow")) {
        if (!parsed.Has("--listen"))
            return "--allow limits TCP clients: give it with --listen [HOST:]PORT";
        std::vector<CCidr> allow;
        // An empty list in the plan means every client, so an empty value is an error here rather
        // than a bridge open to all. The parsed networks are dropped; the checked text is what
        // goes on to the listening side.
        const std::string error = parsed.values["--allow"].empty()
                                      ? "no network for --allow (A.B.C.D/BITS)"
                                      : ParseAllowList(parsed.values["--allow"], &allow);
        if (!error.empty())
            return error;
        plan->allow = parsed.values["--allow"];
    }
    if (parsed.Has("--listen")) {
        std::string host;
        long port = 0;
        // As with --connect, a check only: host and port are discarded, and the listener splits
        // the text again.
        const std::string error = SplitListen(parsed.values["--listen"], &host, &port);
        if (!error.empty())
            return error;
    }
    plan->name = parsed.Has("--name") ? parsed.values["--name"] : "";
    // An empty name in the plan stands for no --name, so one given empty is refused.
    if (parsed.Has("--name") && plan->name.empty())
        return "give --name a name for the line's messages";
    const std::string access = ReadPtyAccess(parsed, plan);
    if (!access.empty())
        return access;
    // CBridgeEnds picks its end by which of these texts is filled: listen, then connect, and
    // otherwise the pseudo-terminal. The sides not chosen must therefore stay empty.
    plan->listen = parsed.Has("--listen") ? parsed.values["--listen"] : "";
    plan->pty = parsed.Has("--pty") ? parsed.values["--pty"] : "";
    return "";
}
