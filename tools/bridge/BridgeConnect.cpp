// --connect: the bridge dials out and serves the line over that one
// connection, dialling again after a growing pause when it ends.
#include "bridge/BridgeConnect.h"
#include "bridge/Endpoint.h"
#include "bridge/Redial.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ISerBase.h"
#include "base/Report.h"
#include "base/Resolve.h"
#include "line/Definition.h"
#include "loop/Streams.h"

namespace {

// An attempt that no answer ends (a host that drops the SYN) is given up.
const long long CONNECT_TIMEOUT_MS = 10000;

// Deadlines count in long long but TickMs returns an int, so a longer wait is cut to INT_MAX
// rather than wrapping to a negative number, which would read as "no tick due".
int ClampMs(long long ms)
{
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

std::string SplitConnectTarget(const std::string& where, std::string* host, long* port)
{
    return SplitHostPort(where, "--connect", nullptr, host, port);
}

CDialer::~CDialer()
{
    CloseAttempt();
}

int CDialer::Create(const std::string& where, std::string* error)
{
    std::string host;
    long port = 0;
    *error = SplitConnectTarget(where, &host, &port);
    if (!error->empty())
        return EXIT_USAGE;
    m_host = host;
    const int status = LookUpEndpoints(host, port, "--connect", &m_targets, error);
    if (status != EXIT_OK)
        return status;
    // A name is shown with the addresses it has; they are tried in turn.
    const bool numeric = !IsNameText(host);
    m_name = numeric ? EndpointName(m_targets[0].addr) : host + ":" + std::to_string(port);
    if (!numeric) {
        std::string addresses;
        for (const CEndpoint& e : m_targets) {
            const std::string shown = EndpointName(e.addr);
            // Cuts at the last colon, so the port goes and the colons inside an IPv6 address stay.
            addresses += (addresses.empty() ? "" : ", ") + shown.substr(0, shown.rfind(':'));
        }
        m_name += " (" + addresses + ")";
    }
    // The first attempt is due at once.
    m_state = State::Pausing;
    // Nothing is dialled here: an expired pause makes the first Tick call Start.
    m_due = tq::CDeadline::InMs(0);
    return EXIT_OK;
}

void CDialer::Watch(Poller& poller)
{
    m_slot = m_state == State::Connecting ? poller.Add(m_fd, POLLOUT) : -1;
}

// Writability only says that the attempt is over; SO_ERROR says how it ended. A failure moves on
// to the next address, which may itself connect at once and give a socket.
int CDialer::Serve(const Poller& poller)
{
    if (m_state != State::Connecting || poller.Revents(m_slot) == 0)
        return -1;
    int code = 0;
    socklen_t len = sizeof code;
    if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0)
        code = errno;
    // Still under way: the state and the deadline stay as they are, so Tick can still give the
    // attempt up.
    if (code == EINPROGRESS || code == EALREADY)
        return -1;
    if (code != 0)
        return NextOrFailed(std::strerror(code));
    return Connected();
}

int CDialer::TickMs() const
{
    // m_due serves both waiting states: the end of the pause, or the limit on the attempt.
    return m_state == State::Connected ? -1 : ClampMs(m_due.RemainingMs());
}

int CDialer::Tick()
{
    if (m_state == State::Connected || !m_due.Expired())
        return -1;
    if (m_state == State::Connecting)
        return NextOrFailed("no answer within " + std::to_string(CONNECT_TIMEOUT_MS / 1000) + " s");
    return Start();
}

// Start and NextOrFailed call each other, but not without end: each round raises m_next, and after
// the last address Failed sets a pause instead of dialling.
int CDialer::Start()
{
    const CEndpoint& target = m_targets[m_next];
    m_fd = socket(target.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return NextOrFailed(std::strerror(errno));
    if (connect(m_fd, reinterpret_cast<const sockaddr*>(&target.addr), target.len) == 0)
        return Connected();
    // An interrupted connect goes on in the background like one in progress, so both wait for
    // POLLOUT.
    if (errno != EINPROGRESS && errno != EINTR)
        return NextOrFailed(std::strerror(errno));
    m_state = State::Connecting;
    m_due = tq::CDeadline::InMs(CONNECT_TIMEOUT_MS);
    return -1;
}

int CDialer::Connected()
{
    Say(m_label.c_str(), "connected to " + m_name + (m_everUp ? " again" : ""));
    m_everUp = true;
    m_down = false;
    m_state = State::Connected;
    m_steady = tq::CDeadline::InMs(LONGEST_PAUSE_MS);
    // The caller owns the socket from here; clearing m_fd keeps CloseAttempt and the destructor
    // from closing it. m_pauseMs is left alone, so a connection that soon drops doesn't restart
    // the pauses.
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

// The next of a name's addresses at once; after the last, the pause.
int CDialer::NextOrFailed(const std::string& why)
{
    CloseAttempt();
    // With three addresses m_next goes 0, 1, 2; a failure at 2 reaches Failed, and only that last
    // reason can be shown.
    if (m_next + 1 < m_targets.size()) {
        ++m_next;
        return Start();
    }
    Failed(why);
    return -1;
}

void CDialer::Failed(const std::string& why, bool lasted)
{
    m_next = 0;
    CloseAttempt();
    // m_down stays set until Connected clears it, so repeated failures of one outage give one
    // message.
    if (!m_down)
        Say(m_label.c_str(), (m_everUp ? "connection to " + m_name + " lost: " : "cannot connect to " + m_name + ": ") +
                                 why + "; dialling again after a pause that grows from 1 s to 30 s");
    m_down = true;
    m_pauseMs = NextPauseMs(m_pauseMs, lasted);
    m_state = State::Pausing;
    m_due = tq::CDeadline::InMs(m_pauseMs);
}

void CDialer::Lost(const std::string& why)
{
    // Only a connection that was handed out can be lost; a second report during the pause would
    // otherwise lengthen it.
    if (m_state != State::Connected)
        return;
    Failed(why, m_steady.Expired());
}

void CDialer::CloseAttempt()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}
