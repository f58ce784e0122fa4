// --connect: the bridge dials out and serves the line over that one
// connection, dialling again after a growing pause when it ends.
#include "bridge/BridgeConnect.h"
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

int ClampMs(long long ms)
{
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

int LookUpHost(const std::string& host, const std::string& option, in_addr* out, std::string* error)
{
    std::string address = host;
    // Only a host stands here, never a serial line: any name is looked up.
    if (IsNameText(host) && !ResolveIpv4(host, &address, error)) {
        *error += " for " + option;
        return EXIT_USAGE;
    }
    CheckedDef checked;
    if (!CheckDefinition(address + ":1", SER_KIND_NET, true, &checked).empty() ||
        inet_pton(AF_INET, address.c_str(), out) != 1) {
        *error = "host '" + host + "' for " + option + " is not an IPv4 address nor a host name (gw.local)";
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

std::string SplitConnectTarget(const std::string& where, std::string* host, long* port)
{
    const std::size_t colon = where.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return "give --connect as HOST:PORT, not '" + where + "'";
    *host = where.substr(0, colon);
    const std::string portText = where.substr(colon + 1);
    if (!ParseNumber(portText, 1, 65535, port))
        return "port '" + portText + "' for --connect is not a network port (1 to 65535)";
    return "";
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
    m_addr.sin_family = AF_INET;
    m_addr.sin_port = htons(static_cast<uint16_t>(port));
    const int status = LookUpHost(host, "--connect", &m_addr.sin_addr, error);
    if (status != EXIT_OK)
        return status;
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &m_addr.sin_addr, text, sizeof text);
    m_name = HostShown(text) + ":" + std::to_string(port);
    // The first attempt is due at once.
    m_state = State::Pausing;
    m_due = tq::CDeadline::InMs(0);
    return EXIT_OK;
}

void CDialer::Watch(Poller& poller)
{
    m_slot = m_state == State::Connecting ? poller.Add(m_fd, POLLOUT) : -1;
}

int CDialer::Serve(const Poller& poller)
{
    if (m_state != State::Connecting || poller.Revents(m_slot) == 0)
        return -1;
    int code = 0;
    socklen_t len = sizeof code;
    if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0)
        code = errno;
    if (code == EINPROGRESS || code == EALREADY)
        return -1;
    if (code != 0) {
        Failed(std::strerror(code));
        return -1;
    }
    return Connected();
}

int CDialer::TickMs() const
{
    return m_state == State::Connected ? -1 : ClampMs(m_due.RemainingMs());
}

int CDialer::Tick()
{
    if (m_state == State::Connected || !m_due.Expired())
        return -1;
    if (m_state == State::Connecting) {
        Failed("no answer within " + std::to_string(CONNECT_TIMEOUT_MS / 1000) + " s");
        return -1;
    }
    return Start();
}

int CDialer::Start()
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        Failed(std::strerror(errno));
        return -1;
    }
    if (connect(m_fd, reinterpret_cast<const sockaddr*>(&m_addr), sizeof m_addr) == 0)
        return Connected();
    if (errno != EINPROGRESS && errno != EINTR) {
        Failed(std::strerror(errno));
        return -1;
    }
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
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void CDialer::Failed(const std::string& why, bool lasted)
{
    CloseAttempt();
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
