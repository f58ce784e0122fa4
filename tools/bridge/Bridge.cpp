// bridge: the device served to TCP clients (up to --clients at once), over
// a connection it dials, or to programs that open a pseudo-terminal: the
// command and its usage (its options: BridgePlan.cpp; the ends it serves:
// BridgeEnds.cpp).
#include "bridge/Bridge.h"

#include <string>

#include "base/Report.h"
#include "base/Signals.h"
#include "line/OpenedDevice.h"
#include "loop/Pump.h"

namespace {

// The adjacent literals join into one string, so each row needs its own \n. An option added to
// CommandOptions("bridge") needs its text here by hand, both in the synopsis and in the list below
// it.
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
    "                    [--no-lock] [--type ID] [--http [HOST:]PORT [--http-users FILE]]\n"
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
    "  --http [HOST:]PORT  a web page of the line, its console in the browser\n"
    "                 and /metrics, as serve's (HOST 127.0.0.1 when left out);\n"
    "                 beyond loopback it needs --tls-cert and --tls-key (the\n"
    "                 clients' own) and --tls-ca or --http-users\n"
    "  --http-users FILE  who may log in to it: 'name:crypt-hash:ro|rw' a line\n"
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

// Relays until stopped; a dead line ends it (status 1) unless --reconnect.
int Serve(CDeviceLine& link, Side& side, bool reconnect, int stopFd)
{
    // One pass is one life of the line. The sole way round again is a ComeBack that returned true;
    // every other outcome returns from inside the switch.
    for (;;) {
        const End end = RunPump(link, side, stopFd);
        switch (end) {
        case End::Stopped:
            Say("bridge", "stopped");
            // A requested stop counts as success: the status is 0 here, not the 128 + signal that
            // StatusAfterStop would give.
            return EXIT_OK;
        case End::LocalClosed:
            // The local end failed, not the device, so --reconnect isn't consulted: waiting for
            // the line would not bring the pseudo-terminal back.
            return Fail("bridge", "the pseudo-terminal failed", EXIT_FAILED);
        default:
            // False has two meanings, and StopSignal tells them apart: a SIGTERM during the wait
            // for the line ends the bridge with 0, while a line that is gone for good, with no
            // signal seen, ends it with 1.
            if (!ComeBack("bridge", link, end, reconnect, stopFd))
                return StopSignal() != 0 ? EXIT_OK : EXIT_FAILED;
            // Leaves the switch, not the loop: the pump starts again with the same link and side
            // objects, so what the side holds carries over the outage.
            break;
        }
    }
}

}  // namespace

// Goes from the cheapest check to the costliest: options, plan, web page, the ends, and the device
// last, so that a wrong option or an end that can't be created is reported before the serial line
// is opened. `web` may be null, in which case the --http options are refused.
int RunBridge(Session& session, const Args& args, IBridgeWeb* web)
{
    ParsedArgs parsed;
    BridgePlan plan;
    // Fills plan.opt, the device's share of the plan, before ReadBridgePlan is given the whole of
    // it.
    const int early = ReadDeviceCommand("bridge", BRIDGE_USAGE, session, args, &parsed, &plan.opt);
    // Zero is a final status too (EXIT_OK, as after a shown help), so the test is >= 0 and a
    // negative value alone means go on.
    if (early >= 0)
        return early;
    // An empty text means the plan holds; anything else is the reason, reported as a usage error
    // with status 2.
    const std::string problem = ReadBridgePlan(parsed, &plan);
    if (!problem.empty())
        return Fail("bridge", problem, EXIT_USAGE);
    // With the name plc, a message under this label reads "tqser: bridge: plc: ...". The messages
    // of this function and of Serve use the plain "bridge" instead.
    const CLabel label(plan.name.empty() ? "bridge" : "bridge: " + plan.name);
    std::string error;
    // --http-users alone enters here as well, so that it reaches Start or is refused, rather than
    // being dropped without a word.
    if (parsed.Has("--http") || parsed.Has("--http-users")) {
        // Without a web object the outcome is a usage error whose text is "not here"; `error`
        // would still be empty then, which is why the message below chooses between the two.
        const int started = web != nullptr ? web->Start(parsed, plan, label, &error) : EXIT_USAGE;
        if (started != EXIT_OK)
            return Fail("bridge", "--http: " + (web != nullptr ? error : std::string("not here")), started);
    } else {
        // From here on a non-null `web` means that its Start succeeded, and the choice of side
        // further down relies on it.
        web = nullptr;
    }
    // Declared outside the device's block, so that the ends outlive the opened device; they keep
    // working on its line until Finish.
    CBridgeEnds ends(plan, label);
    const int status = ends.Create(&error);
    if (status != EXIT_OK)
        return Fail("bridge", error, status);
    // Stands as the result when the device does not open, since only Serve overwrites it.
    int result = EXIT_FAILED;
    {
        // The block sets the end of the device's life: `opened` is destroyed at its closing brace,
        // after Finish and before the ends, the label and the plan go.
        OpenedDevice opened("bridge", session, plan.opt);
        if (opened.Ok()) {
            // Out is asked for here and not kept from earlier: before Session::Load it is plain
            // stdout, which Load then gives to the module's diagnostics.
            Side& attached = ends.Attach(session.Out(), opened.Line());
            // The pump runs on whatever Serving returns, so the web page can take part in the
            // traffic; without a web page it is the attached side itself.
            Side& side = web != nullptr ? web->Serving(attached, opened.Line(), ends) : attached;
            // Said once the device is open and the side attached, so the line in the log means
            // that the bridge is ready to relay.
            Say("bridge", ends.Describe(opened.Line()));
            result = Serve(opened.Line(), side, plan.opt.reconnect, opened.StopFd());
            // The pump has returned, so nothing more is read from the device; the bytes already
            // read get a limited time to reach the clients. It must come before Finish, and it
            // drains the ends' own side, not the one the web page may have supplied.
            DrainSides({ends.AttachedSide()}, END_DRAIN_MS);
        }
        // Outside the if, because the ends were created before the device was tried and need
        // finishing even when it did not open.
        ends.Finish();
    }
    return result;
}
