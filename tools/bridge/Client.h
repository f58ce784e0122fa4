#ifndef TQSER_TOOL_CLIENT_H
#define TQSER_TOOL_CLIENT_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Deadline.h"
#include "bridge/ClientPort.h"
#include "loop/OutQueue.h"
#include "loop/Outlet.h"
#include "telnet/Rfc2217.h"
#include "tls/TlsStream.h"

// One TCP client of a bridge: its socket, what waits for it, its Telnet
// session when it speaks RFC 2217, and its timers.
struct Client {
    Client(int fd, std::string name) : fd(fd), name(std::move(name)), outlet(fd, Outlet::Kind::Socket) {}
    // A Telnet client that asked to be sent nothing for now keeps its
    // bytes queued.
    bool Sends() const
    {
        return !queue.Empty() && !(telnet && telnet->Suspended()) && !(tls && !tls->Established());
    }
    // It speaks Telnet and asked to be told the modem lines.
    bool WantsModemState() const { return telnet && telnet->WantsModemState(); }
    int fd;
    std::string name;
    Outlet outlet;
    OutQueue queue;
    // The line as this client's session reaches it, then the session.
    std::unique_ptr<ClientPort> port;
    std::unique_ptr<rfc2217::CSession> telnet;
    // Over TLS: the stream, and what its handshake waits for.
    std::unique_ptr<CTlsStream> tls;
    bool tlsWantsWrite = false;
    tq::CDeadline handshakeEnd = tq::CDeadline::InMs(0);
    int slot = -1;
    // It shut its sending side: it only reads now, until readerEnd
    // passes with nothing for it.
    bool readOnly = false;
    tq::CDeadline readerEnd = tq::CDeadline::InMs(0);
    tq::CDeadline idleEnd = tq::CDeadline::InMs(0);
    // For the web side: since when (Unix ms), the bytes each way, and
    // whether it is a browser's console.
    long long sinceMs = 0;
    unsigned long long toLine = 0;
    unsigned long long fromLine = 0;
    bool web = false;
};

// The modem lines, read for the clients that asked for them (RFC 2217)
// at most once a second, once for all of them.
class CModemPoll {
public:
    // Milliseconds until a reading is due; -1 while no client asked.
    int DueInMs(const std::vector<Client>& clients) const;
    // When due: reads the line's modem lines once and queues the note for
    // every client that asked. False when it was not due.
    bool Read(rfc2217::IComPort& line, std::vector<Client>* clients);

private:
    std::chrono::steady_clock::time_point m_read{};
};

#endif
