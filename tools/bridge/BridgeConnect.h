#ifndef TQSER_TOOL_BRIDGECONNECT_H
#define TQSER_TOOL_BRIDGECONNECT_H

#include <netinet/in.h>
#include <string>
#include <vector>

#include "base/Report.h"

#include "Deadline.h"
#include "bridge/Endpoint.h"
#include "loop/Poller.h"

// "HOST:PORT" for --connect read apart: "" or what is wrong.
std::string SplitConnectTarget(const std::string& where, std::string* host, long* port);

// The one connection of --connect, dialled without blocking in the
// loop's poll. A refused or failed attempt, and a connection that ends,
// are followed by a pause that starts at 1 s and doubles up to 30 s;
// the loss is said once, and so is the connection that is back.
class CDialer {
public:
    explicit CDialer(CLabel label) : m_label(std::move(label)) {}
    ~CDialer();
    CDialer(const CDialer&) = delete;
    CDialer& operator=(const CDialer&) = delete;

    // Resolves "HOST:PORT": EXIT_OK, or the status and `*error`.
    int Create(const std::string& where, std::string* error);
    const std::string& Name() const { return m_name; }
    // The host as given, whose name a server's certificate must carry.
    const std::string& Host() const { return m_host; }

    // The socket that is connecting, while one is.
    void Watch(Poller& poller);
    // After a wait: a connected socket, which the caller owns, or -1.
    int Serve(const Poller& poller);
    // Milliseconds until Tick is due, -1 while connected.
    int TickMs() const;
    // Starts the next attempt when its pause is over, or gives up one that
    // took too long: a connected socket, or -1.
    int Tick();
    // The connection handed out ended for `why`: the pause, then again.
    void Lost(const std::string& why);

private:
    enum class State { Pausing, Connecting, Connected };
    int Start();
    int Connected();
    int NextOrFailed(const std::string& why);
    void Failed(const std::string& why, bool lasted = false);
    void CloseAttempt();

    CLabel m_label;
    std::string m_name;
    std::string m_host;
    // Where to dial: a name's addresses in the resolver's order, tried in
    // turn at each attempt.
    std::vector<CEndpoint> m_targets;
    std::size_t m_next = 0;
    State m_state = State::Pausing;
    int m_fd = -1;
    int m_slot = -1;
    long long m_pauseMs = 0;
    bool m_down = false;
    bool m_everUp = false;
    tq::CDeadline m_due = tq::CDeadline::InMs(0);
    // A connection that lasts past this starts the pauses again at 1 s.
    tq::CDeadline m_steady = tq::CDeadline::InMs(0);
};

#endif
