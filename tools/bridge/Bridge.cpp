// bridge: the device served to TCP clients (up to --clients at once), over
// a connection it dials, or to programs that open a pseudo-terminal: the
// command, its options, and the ends it serves.
#include "bridge/Bridge.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <vector>
#include <unistd.h>

#include "Deadline.h"
#include "base/Options.h"
#include "base/Report.h"
#include "base/Signals.h"
#include "bridge/BridgeConnect.h"
#include "bridge/BridgePty.h"
#include "bridge/BridgeSide.h"
#include "bridge/Cidr.h"
#include "bridge/Endpoint.h"
#include "tls/TlsStream.h"
#include "line/Definition.h"
#include "line/OpenedDevice.h"
#include "loop/Output.h"
#include "loop/Pump.h"
#include "loop/Streams.h"
#include "telnet/Rfc2217.h"

namespace {

const char BRIDGE_USAGE[] =
    "usage: tqser bridge DEF (--listen [HOST:]PORT [--clients N] [--idle-timeout S]\n"
    "                    [--rfc2217 [--keep-settings]] [--allow CIDR[,CIDR...]]\n"
    "                    [--tls-cert FILE --tls-key FILE [--tls-ca FILE]] |\n"
    "                    --connect HOST:PORT [--rfc2217 [--keep-settings]]\n"
    "                    [--tls [--tls-ca FILE] [--tls-cert FILE --tls-key FILE]] |\n"
    "                    --pty LINK [--pty-group GROUP] [--pty-mode MODE])\n"
    "                    [-b RATE] [-d BITS] [-p PARITY] [-s STOP] [-f n|h|x]\n"
    "                    [--hex] [--timestamp] [--log FILE [--log-both]]\n"
    "                    [--lower-dtr] [--lower-rts] [--no-reset] [--reconnect]\n"
    "                    [--no-lock] [--type ID]\n"
    "Serves the device DEF until interrupted (SIGINT, SIGTERM, SIGHUP):\n"
    "  --listen [HOST:]PORT  to TCP clients on HOST (an IPv4 address, an IPv6\n"
    "                 one in brackets, [::1], [::] for clients of both families,\n"
    "                 or a host name; default 127.0.0.1) and PORT, raw bytes\n"
    "                 both ways; each client\n"
    "                 gets all that the device sends, and what each sends goes\n"
    "                 to the device; each connection is reported on standard\n"
    "                 error; a client that shuts its sending side stays as a\n"
    "                 reader while the line sends to it, and is closed after 2 s\n"
    "                 of quiet (or --idle-timeout's S) or when its place is wanted\n"
    "  --clients N    up to N clients at once (default 1); one more is refused\n"
    "                 with a message. A lone client that reads slowly holds the\n"
    "                 line back; with several, one that falls 1 MiB behind is\n"
    "                 disconnected\n"
    "  --idle-timeout S  disconnect a client that neither sends nor takes a\n"
    "                 byte for S seconds (default: never); a vanished peer is\n"
    "                 found by TCP keepalive within about a minute\n"
    "  --rfc2217      each client speaks Telnet with the COM-PORT-OPTION\n"
    "                 (RFC 2217): it sets the serial line's speed, data bits,\n"
    "                 parity and stop bits, DTR, RTS and break, purges it and\n"
    "                 reads its modem lines (pyserial: rfc2217://HOST:PORT);\n"
    "                 what clients set lasts while one is connected: once the\n"
    "                 last has gone, the line runs DEF's settings again, break\n"
    "                 off, DTR and RTS as at the start; each change is logged\n"
    "  --keep-settings  keep what the last client set after it has gone\n"
    "  --allow CIDR[,CIDR...]  accept clients only from these networks\n"
    "                 (A.B.C.D/BITS, A.B.C.D, IPv6 prefixes as fd00::/8 or ::1;\n"
    "                 an IPv4 client of [::] meets the IPv4 ones); one from\n"
    "                 elsewhere is closed before any of its bytes reaches the\n"
    "                 device, and said so\n"
    "  --tls-cert FILE, --tls-key FILE  with --listen: serve TLS with this\n"
    "                 certificate (chain) and key, both PEM; the handshake\n"
    "                 waits in the loop, at most 10 s, before any byte counts\n"
    "  --tls-ca FILE  with --listen: every client shows a certificate that\n"
    "                 verifies against these authorities, or is refused (said\n"
    "                 with the reason and the certificate's subject); with\n"
    "                 --connect --tls: the authorities the server's\n"
    "                 certificate and name verify against (default: the\n"
    "                 system's)\n"
    "  --tls          with --connect: dial out over TLS (--tls-cert and\n"
    "                 --tls-key: the certificate shown when the server asks);\n"
    "                 TLS needs the OpenSSL library (libssl3), loaded when\n"
    "                 asked for\n"
    "  --connect HOST:PORT  dial out to a server (an address, IPv6 in\n"
    "                 brackets, or a host name, whose addresses are tried in\n"
    "                 the resolver's order) and serve the device over that one connection, raw\n"
    "                 or with --rfc2217; when it is refused or drops, dial again\n"
    "                 after a pause of 1 s that doubles up to 30 s, saying once\n"
    "                 when it goes and once when it is back\n"
    "  --pty LINK     creates a pseudo-terminal and points the symbolic link\n"
    "                 LINK at its slave; any program that opens LINK talks to\n"
    "                 DEF. The line settings are DEF's: what the program sets\n"
    "                 on the pseudo-terminal (speed, parity) is not passed on.\n"
    "                 While a program holds LINK open, the device's bytes wait\n"
    "                 for it to read them; while none does, they are dropped.\n"
    "                 LINK must not exist (a stale link of an earlier bridge is\n"
    "                 replaced)\n"
    "  --pty-group GROUP, --pty-mode MODE  the slave's group and mode (octal,\n"
    "                 as 0660), so that programs of another user can open it\n"
    "  --hex          show the traffic as a hex dump on standard output, '>'\n"
    "                 to the device, '<' from it\n"
    "  --timestamp    start each hex line with the time\n"
    "  --log FILE     append what the device sends to FILE (as a dump with --hex)\n"
    "  --log-both     --log records what the clients send too, '>' to the\n"
    "                 device, '<' from it, each chunk on a line of its own\n"
    "  --name NAME    what the messages call the line (in serve, instead of\n"
    "                 FILE:LINE)\n"
    "  -b, --baud RATE   the line's speed, over DEF's (also -d, --databits 5..8;\n"
    "                 -p, --parity n|o|e|m|s or none|odd|even|mark|space;\n"
    "                 -s, --stopbits 1|2)\n"
    "  -f, --flow F   flow control of a serial line: none (default), rtscts,\n"
    "                 xonxoff (n, h, x); set on the open line and read back\n"
    "  --lower-dtr, --lower-rts  DTR or RTS off once the line is open\n"
    "  --no-reset     leave the line as the bridge set it at the end (by\n"
    "                 default its settings, DTR and RTS are put back as found)\n"
    "  --reconnect    when the line goes away, wait for it to come back\n"
    "                 (without it the bridge ends with status 1)\n"
    "  --no-lock      do not take the serial line for this program alone\n"
    "  --type ID      request type for GetSer (see 'tqser id --help')\n"
    "Bytes that arrive from the device while no client is connected are dropped.\n"
    "At the end the device is no longer read, and what was read from it goes to\n"
    "the clients for up to 2 s.\n";

// A day, in seconds: the longest --idle-timeout.
const long MAX_IDLE_S = 86400;

}  // namespace

std::string SplitListen(const std::string& where, std::string* host, long* port)
{
    return SplitHostPort(where, "--listen", "127.0.0.1", host, port);
}

namespace {

// "[HOST:]PORT" to a listening socket; an error text on failure, and the
// status it carries.
int Listen(const std::string& where, int* fd, std::string* name, std::string* error)
{
    std::string host;
    long port = 0;
    *error = SplitListen(where, &host, &port);
    if (!error->empty())
        return EXIT_USAGE;
    std::vector<CEndpoint> found;
    const int status = LookUpEndpoints(host, port, "--listen", &found, error);
    if (status != EXIT_OK)
        return status;
    // A name listens on its first address.
    const CEndpoint& at = found.front();
    *name = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    *fd = socket(at.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // [::] takes IPv4 clients too, whatever the system's default.
    const int off = 0;
    if (*fd >= 0 && at.addr.ss_family == AF_INET6)
        setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (*fd < 0 || setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(*fd, reinterpret_cast<const sockaddr*>(&at.addr), at.len) != 0 || listen(*fd, SOMAXCONN) != 0) {
        *error = "cannot listen on " + *name + ": " + std::strerror(errno);
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
        return EXIT_FAILED;
    }
    return EXIT_OK;
}
// Relays until stopped; a dead line ends it (status 1) unless --reconnect.
int Serve(CDeviceLine& link, Side& side, bool reconnect, int stopFd)
{
    for (;;) {
        const End end = RunPump(link, side, stopFd);
        switch (end) {
        case End::Stopped:
            Say("bridge", "stopped");
            return EXIT_OK;
        case End::LocalClosed:
            return Fail("bridge", "the pseudo-terminal failed", EXIT_FAILED);
        default:
            if (!ComeBack("bridge", link, end, reconnect, stopFd))
                return StopSignal() != 0 ? EXIT_OK : EXIT_FAILED;
            break;
        }
    }
}

// --pty-group GROUP (a name or a number) and --pty-mode MODE (octal, as
// chmod takes it), with --pty only.
std::string ReadPtyAccess(ParsedArgs& parsed, BridgePlan* plan)
{
    if ((parsed.Has("--pty-group") || parsed.Has("--pty-mode")) && !parsed.Has("--pty"))
        return "--pty-group and --pty-mode are for the slave of --pty LINK";
    if (parsed.Has("--pty-group")) {
        const std::string& name = parsed.values["--pty-group"];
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
    const auto value = [&](const char* name) { return parsed.Has(name) ? parsed.values[name] : std::string(); };
    plan->tlsCert = value("--tls-cert");
    plan->tlsKey = value("--tls-key");
    plan->tlsCa = value("--tls-ca");
    const bool files = parsed.Has("--tls-cert") || parsed.Has("--tls-key") || parsed.Has("--tls-ca");
    if (parsed.Has("--pty") && (files || parsed.Has("--tls")))
        return "TLS is for TCP clients: give --tls options with --listen or --connect";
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
        plan->tls = parsed.Has("--tls-cert");
        return "";
    }
    if (files && !parsed.Has("--tls"))
        return "--tls-cert, --tls-key and --tls-ca dial out over TLS with --tls";
    plan->tls = parsed.Has("--tls");
    return "";
}

}  // namespace

std::string ReadBridgePlan(ParsedArgs& parsed, BridgePlan* plan)
{
    const DeviceArgs& opt = plan->opt;
    const int sides = int(parsed.Has("--listen")) + int(parsed.Has("--connect")) + int(parsed.Has("--pty"));
    if (sides != 1)
        return "give one of --listen [HOST:]PORT, --connect HOST:PORT and --pty LINK";
    if (parsed.Has("--clients") &&
        (!parsed.Has("--listen") || !ParseNumber(parsed.values["--clients"], 1, MAX_CLIENTS, &plan->clients)))
        return "bad number '" + parsed.values["--clients"] + "' for --clients (1 to " + std::to_string(MAX_CLIENTS) +
               ", with --listen)";
    if (parsed.Has("--idle-timeout") &&
        (!parsed.Has("--listen") || !ParseNumber(parsed.values["--idle-timeout"], 1, MAX_IDLE_S, &plan->idleS)))
        return "bad number of seconds '" + parsed.values["--idle-timeout"] + "' for --idle-timeout (1 to " +
               std::to_string(MAX_IDLE_S) + ", with --listen)";
    if (parsed.Has("--connect")) {
        std::string host;
        long port = 0;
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
    if (plan->rfc2217 && ClassOfRequest(opt.def.type) != DeviceClass::Serial)
        return "--rfc2217 needs a serial line, not '" + opt.def.def + "'";
    plan->keepSettings = parsed.Has("--keep-settings");
    if (plan->keepSettings && !plan->rfc2217)
        return "--keep-settings keeps what RFC 2217 clients set: give it with --rfc2217";
    if (parsed.Has("--allow")) {
        if (!parsed.Has("--listen"))
            return "--allow limits TCP clients: give it with --listen [HOST:]PORT";
        std::vector<CCidr> allow;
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
        const std::string error = SplitListen(parsed.values["--listen"], &host, &port);
        if (!error.empty())
            return error;
    }
    plan->name = parsed.Has("--name") ? parsed.values["--name"] : "";
    if (parsed.Has("--name") && plan->name.empty())
        return "give --name a name for the line's messages";
    const std::string access = ReadPtyAccess(parsed, plan);
    if (!access.empty())
        return access;
    plan->listen = parsed.Has("--listen") ? parsed.values["--listen"] : "";
    plan->pty = parsed.Has("--pty") ? parsed.values["--pty"] : "";
    return "";
}

// The listener or the pseudo-terminal, the log, and the side over them.
struct CBridgeEnds::Impl {
    Impl(const BridgePlan& plan, CLabel label) : plan(plan), label(std::move(label)) {}
    ~Impl()
    {
        if (listener >= 0)
            close(listener);
    }
    BridgePlan plan;
    CLabel label;
    int listener = -1;
    std::string name;
    LinkedPty pty;
    CDialer dialer{label};
    // Its messages name the command or the serve line.
    LogFile log{label};
    std::unique_ptr<CTlsContext> tls;
    std::unique_ptr<BridgeSide> side;
};

CBridgeEnds::CBridgeEnds(const BridgePlan& plan, CLabel label) : m_impl(new Impl(plan, std::move(label))) {}

CBridgeEnds::~CBridgeEnds() = default;

int CBridgeEnds::Create(std::string* error)
{
    Impl& m = *m_impl;
    const DeviceArgs& opt = m.plan.opt;
    // The log first: a serve line tries again after a failure, and ends
    // made before it (a bound port) would be in the way of the next try.
    if (!opt.log.empty() && !m.log.IsOpen() && !m.log.Open(opt.log, opt.hex, opt.timestamp, error, opt.logBoth))
        return EXIT_FAILED;
    if (m.plan.tls && !m.tls) {
        m.tls.reset(CTlsContext::Make(!m.plan.listen.empty(), m.plan.tlsCert, m.plan.tlsKey, m.plan.tlsCa, error));
        if (!m.tls)
            return EXIT_FAILED;
    }
    return !m.plan.listen.empty()    ? Listen(m.plan.listen, &m.listener, &m.name, error)
           : !m.plan.connect.empty() ? m.dialer.Create(m.plan.connect, error)
                                     : m.pty.Create(m.plan.pty, {m.plan.ptyGroup, m.plan.ptyMode}, error);
}

Side& CBridgeEnds::Attach(FILE* out, CDeviceLine& line)
{
    Impl& m = *m_impl;
    TelnetLine telnet;
    telnet.line = m.plan.rfc2217 ? &line.Settings() : nullptr;
    telnet.keepSettings = m.plan.keepSettings;
    if (!m.plan.connect.empty()) {
        m.side = MakeDialSide(out, m.plan.opt, m.log, m.dialer, telnet, m.label, m.tls.get());
        return *m.side;
    }
    if (m.listener < 0) {
        m.side = MakePtySide(out, m.plan.opt, m.log, m.pty);
        return *m.side;
    }
    m.side = MakeListenSide(out, m.plan.opt, m.log, m.listener, static_cast<std::size_t>(m.plan.clients),
                            m.plan.idleS * 1000LL, telnet, m.label, m.plan.allow, m.tls.get());
    return *m.side;
}

std::string CBridgeEnds::Describe(const CDeviceLine& line) const
{
    const Impl& m = *m_impl;
    const std::string telnet = m.plan.rfc2217 ? ", speaking RFC 2217" : "";
    if (!m.plan.connect.empty())
        return line.Target() + " dialling out to " + m.dialer.Name() + telnet;
    if (m.listener < 0)
        return line.Target() + " on " + m.pty.SlavePath() + " (" + m.plan.pty + ")";
    const long clients = m.plan.clients;
    return line.Target() + " on " + m.name + ", " +
           (clients == 1 ? "one client" : "up to " + std::to_string(clients) + " clients") + " at a time" + telnet;
}

BridgeSide* CBridgeEnds::AttachedSide() const
{
    return m_impl ? m_impl->side.get() : nullptr;
}

void DrainSides(const std::vector<BridgeSide*>& sides, int ms)
{
    const tq::CDeadline end = tq::CDeadline::InMs(ms);
    for (;;) {
        Poller poller;
        bool drained = true;
        for (BridgeSide* side : sides) {
            if (side && !side->Drained()) {
                side->WatchDrain(poller);
                drained = false;
            }
        }
        const long long left = end.RemainingMs();
        if (drained || left <= 0 || poller.Wait(static_cast<int>(left)) < 0)
            return;
        for (BridgeSide* side : sides)
            if (side)
                side->ServeDrain(poller);
    }
}

bool CBridgeEnds::ReadTlsAgain(std::string* error)
{
    if (!m_impl || !m_impl->tls)
        return true;
    Impl& m = *m_impl;
    CTlsContext* fresh = CTlsContext::Make(!m.plan.listen.empty(), m.plan.tlsCert, m.plan.tlsKey, m.plan.tlsCa, error);
    if (fresh == nullptr)
        return false;
    // Connected clients' sessions hold the old context until they end.
    if (m.side)
        m.side->UseTls(fresh);
    m.tls.reset(fresh);
    return true;
}

void CBridgeEnds::Finish()
{
    if (m_impl && m_impl->side)
        m_impl->side->Finish();
    if (m_impl)
        m_impl->side.reset();
}

void CBridgeEnds::Close()
{
    Finish();
    m_impl.reset();
}

int RunBridge(Session& session, const Args& args)
{
    ParsedArgs parsed;
    BridgePlan plan;
    const int early = ReadDeviceCommand("bridge", BRIDGE_USAGE, session, args, &parsed, &plan.opt);
    if (early >= 0)
        return early;
    const std::string problem = ReadBridgePlan(parsed, &plan);
    if (!problem.empty())
        return Fail("bridge", problem, EXIT_USAGE);
    const CLabel label(plan.name.empty() ? "bridge" : "bridge: " + plan.name);
    CBridgeEnds ends(plan, label);
    std::string error;
    const int status = ends.Create(&error);
    if (status != EXIT_OK)
        return Fail("bridge", error, status);
    int result = EXIT_FAILED;
    {
        OpenedDevice opened("bridge", session, plan.opt);
        if (opened.Ok()) {
            Side& side = ends.Attach(session.Out(), opened.Line());
            Say("bridge", ends.Describe(opened.Line()));
            result = Serve(opened.Line(), side, plan.opt.reconnect, opened.StopFd());
            DrainSides({ends.AttachedSide()}, END_DRAIN_MS);
        }
        ends.Finish();
    }
    return result;
}
