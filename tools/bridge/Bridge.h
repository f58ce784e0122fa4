#ifndef TQSER_TOOL_BRIDGE_H
#define TQSER_TOOL_BRIDGE_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/Report.h"
#include "base/Session.h"
#include "bridge/BridgeWeb.h"
#include "line/Definition.h"
#include "line/DeviceLine.h"
#include "loop/Pump.h"

// bridge: the device served to its TCP clients (up to --clients), over a
// connection it dials, or to programs that open a pseudo-terminal.
// `web` gives --http its web side; null where the command has none.
int RunBridge(Session& session, const Args& args, IBridgeWeb* web);

class BridgeSide;

// How long the end of a bridge or a service waits for its clients to take
// what was read from the lines for them.
const int END_DRAIN_MS = 2000;

// At the end, the lines no longer read: what waits for the clients of all
// `sides` (null ones skipped) goes out, together, for up to `ms`.
void DrainSides(const std::vector<BridgeSide*>& sides, int ms);

// What one bridge serves and how, as its arguments say.
struct BridgePlan {
    DeviceArgs opt;
    std::string listen;   // [HOST:]PORT, or empty
    std::string connect;  // HOST:PORT, or empty
    std::string pty;     // LINK, or empty
    long ptyGroup = -1;  // --pty-group's group id, or -1
    long ptyMode = -1;   // --pty-mode, or -1
    long clients = 1;
    long idleS = 0;
    bool rfc2217 = false;
    bool keepSettings = false;
    std::string name;  // --name, what messages call the line; or empty
    std::string allow;  // --allow's networks, checked; empty: every client
    // TLS: --listen with a certificate and key (and the authorities its
    // clients' certificates must verify against), or --connect --tls.
    bool tls = false;
    std::string tlsCert, tlsKey, tlsCa;
};

// --listen's "[HOST:]PORT": the host (127.0.0.1 when none is given) and a
// port of 1 to 65535; the error, or "".
std::string SplitListen(const std::string& where, std::string* host, long* port);

// The bridge's options from `parsed`, after ReadDeviceArgs filled
// `plan->opt`: the error, or "".
std::string ReadBridgePlan(ParsedArgs& parsed, BridgePlan* plan);

// A bridge's ends apart from its device: the listener, the dialer or the
// linked pseudo-terminal, the log, and the side that serves them. `label` leads
// its lines on standard error.
class CBridgeEnds {
public:
    CBridgeEnds(const BridgePlan& plan, CLabel label);
    ~CBridgeEnds();
    CBridgeEnds(const CBridgeEnds&) = delete;
    CBridgeEnds& operator=(const CBridgeEnds&) = delete;

    // Listens, resolves where to dial or links the pseudo-terminal, opens
    // the log: EXIT_OK, or the
    // status and `*error`.
    int Create(std::string* error);
    // The side over the ends for `line`, which outlives it.
    Side& Attach(FILE* out, CDeviceLine& line);
    // "serial device ... on 127.0.0.1:7000, one client at a time".
    std::string Describe(const CDeviceLine& line) const;
    // The TLS files read again for the clients to come: false and `*error`
    // when one does not read (the ones before stay). True without TLS.
    bool ReadTlsAgain(std::string* error);
    // Flushes the side's output and lets its clients go.
    void Finish();
    // Finish, then every end goes (the port, the pseudo-terminal and its
    // link, the log); nothing may be asked of the ends afterwards.
    void Close();
    // The side, once Attach made it; null before.
    BridgeSide* AttachedSide() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

#endif
