// The side's TCP clients: taken from the listener, the dialer or the web
// console, served in the pump's turns, dropped; the line's pace.
#include "bridge/ClientSide.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge/BridgeConnect.h"
#include "bridge/ClientSocket.h"
#include "tls/TlsStream.h"

ClientSide::~ClientSide()
{
    // The dialer outlives the side: it is not told of these.
    m_dialer = nullptr;
    while (!m_clients.empty())
        Drop(m_clients.size() - 1, "");
}

void ClientSide::WatchDrain(Poller& poller)
{
    for (Client& client : m_clients)
        client.slot = poller.Add(client.Sends() ? client.fd : -1, POLLOUT);
}

void ClientSide::ServeDrain(const Poller& poller)
{
    for (std::size_t i = m_clients.size(); i-- > 0;) {
        Client& client = m_clients[i];
        if ((poller.Revents(client.slot) & (POLLOUT | POLLERR | POLLHUP)) != 0 && !Send(client))
            Drop(i, "disconnected");
    }
}

bool ClientSide::Drained() const
{
    for (const Client& client : m_clients)
        if (client.Sends())
            return false;
    return true;
}

void ClientSide::Figures(CSideFigures* figures) const
{
    BridgeSide::Figures(figures);
    figures->dropped = m_dropped;
    figures->settingsChanges = m_changes;
    for (const Client& client : m_clients) {
        CClientView view;
        view.address = client.name;
        view.sinceMs = client.sinceMs;
        view.toLine = client.toLine;
        view.fromLine = client.fromLine;
        view.web = client.web;
        figures->clients.push_back(view);
    }
}

bool ClientSide::TakeClient(int fd, const std::string& name, std::string* why)
{
    if (m_dialer)
        return BridgeSide::TakeClient(fd, name, why);
    if (m_clients.size() >= m_max)
        YieldReader(name);
    if (m_clients.size() >= m_max) {
        *why = m_max == 1 ? m_clients.front().name + " is connected" : std::to_string(m_max) + " clients are connected";
        Say(m_label.c_str(), "refused client " + name + ": " + *why);
        return false;
    }
    Adopt(fd, name, true);
    return true;
}

void ClientSide::WatchFar(Poller& poller, bool lineRoom)
{
    m_listenSlot = poller.Add(m_listener, POLLIN);
    if (m_dialer)
        m_dialer->Watch(poller);
    for (Client& client : m_clients) {
        if (client.tls && !client.tls->Established()) {
            client.slot = poller.Add(client.fd, client.tlsWantsWrite ? POLLOUT : POLLIN);
            continue;
        }
        client.slot = poller.Add(client.fd, (lineRoom && !client.readOnly ? POLLIN : 0) |
                                                (client.Sends() ? POLLOUT : 0));
    }
}

End ClientSide::ServeFar(const Poller& poller, OutQueue& toLine)
{
    for (std::size_t i = m_clients.size(); i-- > 0;) {
        // What the library holds decrypted is read before the next wait.
        const bool held = m_clients[i].tls && m_clients[i].tls->Established() && m_clients[i].tls->Pending();
        ServeClient(i, static_cast<short>(poller.Revents(m_clients[i].slot) | (held ? POLLIN : 0)), toLine);
    }
    if (poller.Revents(m_listenSlot) != 0)
        Accept();
    if (m_dialer)
        Adopt(m_dialer->Serve(poller), m_dialer->Name());
    return End::None;
}

// The line goes at the pace of the client furthest ahead: a lone
// client that reads slowly holds it back, one of several that lags is
// dropped at the bound.
bool ClientSide::FarTakes() const
{
    for (const Client& client : m_clients)
        if (client.queue.Size() < CLIENT_HOLD_AT)
            return true;
    return m_clients.empty();
}

// A read that filled the pump's buffer is most likely not the last of
// its burst: it goes with MSG_MORE, and the kernel sends full segments
// instead of one per read. The short read that ends a burst goes at
// once, and a burst that ends on a full read is sent at the next turn
// that brings nothing (FarTick): a small frame's round trip is as
// before.
void ClientSide::ToFar(const unsigned char* data, std::size_t len)
{
    std::string escaped;
    if (m_port)
        rfc2217::CSession::Escape(data, len, &escaped);
    // A terminal's line discipline hands out at most one byte less
    // than its 4 KiB buffer in a read.
    const bool more = len + 1 >= LINE_READ_CHUNK;
    m_fromLine = true;
    for (std::size_t i = m_clients.size(); i-- > 0;) {
        Client& client = m_clients[i];
        client.fromLine += len;
        if (client.telnet)
            client.queue.Add(reinterpret_cast<const unsigned char*>(escaped.data()), escaped.size());
        else
            client.queue.Add(data, len);
        if (client.readOnly)
            client.readerEnd = tq::CDeadline::InMs(LingerMs());
        client.outlet.SetMore(more);
        Flush(i);
        if (i < m_clients.size())
            m_clients[i].outlet.SetMore(false);
    }
}

int ClientSide::FarTickMs() const
{
    return SoonerMs(SoonerMs(SoonerMs(SoonerMs(SoonerMs(ModemTickMs(), IdleTickMs()), ReaderTickMs()), CorkTickMs()),
                             TlsTickMs()),
                    m_dialer ? m_dialer->TickMs() : -1);
}

End ClientSide::FarTick()
{
    DropSlowHandshakes();
    UncorkAfterBurst();
    if (m_dialer)
        Adopt(m_dialer->Tick(), m_dialer->Name());
    DropIdle();
    DropQuietReaders();
    ReadModemLines();
    return End::None;
}

void ClientSide::ServeClient(std::size_t i, short got, OutQueue& toLine)
{
    Client& client = m_clients[i];
    if (client.tls && !client.tls->Established())
        return got != 0 ? Handshake(i) : void();
    if ((got & POLLOUT) != 0 && client.Sends() && !Send(client))
        return Drop(i, "disconnected");
    if (client.readOnly) {
        // Nothing but a reset or an error comes from it now.
        if ((got & (POLLHUP | POLLERR)) != 0)
            Drop(i, "disconnected");
        return;
    }
    if ((got & (POLLIN | POLLHUP | POLLERR)) == 0)
        return;
    unsigned char buf[4096];
    const ssize_t n = Receive(client, buf, sizeof buf);
    if (n > 0) {
        Touch(client);
        if (client.telnet)
            return FromTelnet(i, buf, static_cast<std::size_t>(n), toLine);
        client.toLine += static_cast<unsigned long long>(n);
        Show(Traffic::TO_DEVICE, buf, static_cast<std::size_t>(n));
        toLine.Add(buf, static_cast<std::size_t>(n));
    } else if (n == 0 && m_dialer) {
        Drop(i, "closed by the server");
    } else if (n == 0 && client.web) {
        Drop(i, "closed its console");
    } else if (n == 0) {
        // A half-close (socat -t, nc -N): the answer is still its.
        client.readOnly = true;
        client.readerEnd = tq::CDeadline::InMs(LingerMs());
        Say(m_label.c_str(), "client " + client.name + " shut its sending side; it stays as a reader while " +
                                 "the line sends to it, closed after " + Seconds(LingerMs()) + " of quiet");
    } else if (errno != EAGAIN && errno != EINTR) {
        Drop(i, "disconnected");
    }
}

// Writes what the client takes now; drops a client that is gone or
// lags too far behind.
void ClientSide::Flush(std::size_t i)
{
    Client& client = m_clients[i];
    if (client.Sends() && !Send(client))
        Drop(i, "disconnected");
    else if (client.queue.Size() > CLIENT_QUEUE_MAX)
        Drop(i, "disconnected: it does not read fast enough, " + std::to_string(client.queue.Size()) +
                    " bytes behind the line (at most " + std::to_string(CLIENT_QUEUE_MAX) + " may wait for it)");
}

void ClientSide::Accept()
{
    sockaddr_storage addr{};
    const int conn = AcceptClient(m_listener, &addr);
    if (conn < 0)
        return;
    if (!Allowed(m_allow, addr)) {
        close(conn);
        Say(m_label.c_str(), "refused client " + PeerName(addr) + ": not in --allow");
        return;
    }
    if (m_clients.size() >= m_max)
        YieldReader(PeerName(addr));
    if (m_clients.size() < m_max)
        return Adopt(conn, PeerName(addr));
    RefuseClient(conn, "tqser: the device is in use by another client\r\n");
    const std::string held = m_max == 1 ? m_clients.front().name + " is connected"
                                        : std::to_string(m_max) + " clients are connected";
    Say(m_label.c_str(), "refused client " + PeerName(addr) + ": " + held);
}

// An accepted or dialled connection becomes a client; the dialer
// reports its own. A browser's console (`web`) comes in the clear and
// speaks the line's bytes.
void ClientSide::Adopt(int conn, const std::string& name, bool web)
{
    if (conn < 0)
        return;
    if (!web)
        TuneClient(conn);
    m_clients.emplace_back(conn, name);
    Client& client = m_clients.back();
    client.web = web;
    client.sinceMs = NowUnixMs();
    Touch(client);
    if (!m_dialer)
        Say(m_label.c_str(), "client " + name + " connected");
    if (web)
        return;
    if (m_tls) {
        // Nothing of it counts before its handshake, which has a time.
        client.tls.reset(new CTlsStream(*m_tls, conn, m_dialer ? m_dialer->Host() : ""));
        client.handshakeEnd = tq::CDeadline::InMs(HANDSHAKE_MS);
        return Handshake(m_clients.size() - 1);
    }
    if (m_port)
        StartTelnet(m_clients.size() - 1);
}

// A client that shut its sending side and took all that was sent to it
// gives its place to one that asks for it: a peer that closed since
// cannot be told from one that waits.
void ClientSide::YieldReader(const std::string& newcomer)
{
    for (std::size_t i = 0; i < m_clients.size(); ++i)
        if (m_clients[i].readOnly && m_clients[i].queue.Empty())
            return Drop(i, "disconnected: it had shut its sending side and taken all; " + newcomer +
                               " takes its place");
}

void ClientSide::Drop(std::size_t i, const std::string& why)
{
    if (m_dialer)
        m_dialer->Lost(why);
    else if (!why.empty())
        Say(m_label.c_str(), "client " + m_clients[i].name + " " + why);
    m_dropped += m_clients[i].queue.Size();
    m_clients[i].tls.reset();
    close(m_clients[i].fd);
    m_clients.erase(m_clients.begin() + static_cast<long>(i));
    if (m_clients.empty())
        RestLine();
}

std::unique_ptr<BridgeSide> MakeListenSide(FILE* out, const DeviceArgs& opt, LogFile& log, int listener,
                                           std::size_t max, long long idleMs, const TelnetLine& telnet,
                                           CLabel label, const std::string& allow, const CTlsContext* tls)
{
    return std::unique_ptr<BridgeSide>(
        new ClientSide(out, opt, log, listener, max, idleMs, telnet, std::move(label), allow, tls));
}

std::unique_ptr<BridgeSide> MakeDialSide(FILE* out, const DeviceArgs& opt, LogFile& log, CDialer& dialer,
                                         const TelnetLine& telnet, CLabel label, const CTlsContext* tls)
{
    return std::unique_ptr<BridgeSide>(new ClientSide(out, opt, log, dialer, telnet, std::move(label), tls));
}
