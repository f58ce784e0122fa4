// A bridge's ends apart from its device: the listener, the dialer or the
// linked pseudo-terminal, the log, the side over them; the drain at the end.
#include "bridge/Bridge.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>
#include <unistd.h>

#include "Deadline.h"
#include "base/Report.h"
#include "bridge/BridgeConnect.h"
#include "bridge/BridgePty.h"
#include "bridge/BridgeSide.h"
#include "bridge/Endpoint.h"
#include "tls/TlsStream.h"
#include "loop/Poller.h"
#include "loop/Streams.h"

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

}  // namespace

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
