// The listening (and dialling) side of a bridge: its TCP clients, each a
// reader of all the line sends and a writer to it, RFC 2217 for each that
// speaks it, the pace of the line, idle clients and keepalive.
#include "bridge/BridgeSide.h"

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <utility>
#include <vector>
#include <unistd.h>

#include "base/Report.h"
#include "bridge/BridgeConnect.h"
#include "bridge/Client.h"
#include "bridge/Cidr.h"
#include "bridge/ClientPort.h"
#include "bridge/ClientSocket.h"
#include "tls/TlsStream.h"
#include "line/Definition.h"
#include "line/LineSettings.h"
#include "loop/Output.h"
#include "loop/Pump.h"
#include "loop/Streams.h"

namespace {

const char SIGNATURE[] = "tqser bridge";
// A client whose queue passes this is disconnected.
const std::size_t CLIENT_QUEUE_MAX = 1 << 20;
// The line is read while the client furthest ahead has less than this
// waiting: a lone client sets the line's pace, the fastest of several.
const std::size_t CLIENT_HOLD_AT = 1 << 16;
// A client that shut its sending side is closed once nothing has come for
// it from the line for this long (--idle-timeout's time when given): it has
// its answer, or it has closed altogether, which a half-close looks like.
const long long READER_LINGER_MS = 2000;
// Frames held for more of a burst wait at most this long for the line.
const int CORK_MS = 1;
// A TLS client's handshake is done within this, or it is let go.
const long long HANDSHAKE_MS = 10000;
// At most one TLS record's worth a write.
const std::size_t TLS_WRITE_MAX = 16384;

// Up to `max` TCP clients: each gets all that the line sends, the bytes of
// each go to the line; one more is refused with a message. With a dialer
// instead of a listener, the one connection it makes is the client.
class ClientSide : public BridgeSide {
public:
    // With `port`, each client speaks Telnet with the COM-PORT-OPTION and
    // controls the line through it. With `idleMs` above 0, a client that
    // neither sends nor takes a byte for that long is let go.
    ClientSide(FILE* out, const DeviceArgs& opt, LogFile& log, int listener, std::size_t max, long long idleMs,
               const TelnetLine& telnet, CLabel label, const std::string& allow, const CTlsContext* tls)
        : BridgeSide(out, opt, log), m_listener(listener), m_max(max), m_idleMs(idleMs), m_port(telnet.line),
          m_keepSettings(telnet.keepSettings), m_label(std::move(label)), m_tls(tls)
    {
        ParseAllowList(allow, &m_allow);
    }
    ClientSide(FILE* out, const DeviceArgs& opt, LogFile& log, CDialer& dialer, const TelnetLine& telnet,
               CLabel label, const CTlsContext* tls)
        : ClientSide(out, opt, log, -1, 1, 0, telnet, std::move(label), "", tls)
    {
        m_dialer = &dialer;
    }
    ~ClientSide() override
    {
        // The dialer outlives the side: it is not told of these.
        m_dialer = nullptr;
        while (!m_clients.empty())
            Drop(m_clients.size() - 1, "");
    }

    void UseTls(const CTlsContext* tls) override { m_tls = tls; }
    void WatchDrain(Poller& poller) override
    {
        for (Client& client : m_clients)
            client.slot = poller.Add(client.Sends() ? client.fd : -1, POLLOUT);
    }
    void ServeDrain(const Poller& poller) override
    {
        for (std::size_t i = m_clients.size(); i-- > 0;) {
            Client& client = m_clients[i];
            if ((poller.Revents(client.slot) & (POLLOUT | POLLERR | POLLHUP)) != 0 && !Send(client))
                Drop(i, "disconnected");
        }
    }
    bool Drained() const override
    {
        for (const Client& client : m_clients)
            if (client.Sends())
                return false;
        return true;
    }
    void Figures(CSideFigures* figures) const override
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
    bool TakeClient(int fd, const std::string& name, std::string* why) override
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

protected:
    void WatchFar(Poller& poller, bool lineRoom) override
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
    End ServeFar(const Poller& poller, OutQueue& toLine) override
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
    bool FarTakes() const override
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
    void ToFar(const unsigned char* data, std::size_t len) override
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
    int FarTickMs() const override
    {
        return SoonerMs(SoonerMs(SoonerMs(SoonerMs(SoonerMs(ModemTickMs(), IdleTickMs()), ReaderTickMs()), CorkTickMs()),
                                 TlsTickMs()),
                        m_dialer ? m_dialer->TickMs() : -1);
    }
    End FarTick() override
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

private:
    // The pump ticks after every wait: the modem lines are read when a
    // second has passed since the last reading, and only while a client
    // asked for them.
    int ModemTickMs() const { return m_modem.DueInMs(m_clients); }
    // The modem lines, read once for every client that asked for them.
    void ReadModemLines()
    {
        if (m_port == nullptr || !m_modem.Read(*m_port, &m_clients))
            return;
        for (std::size_t i = m_clients.size(); i-- > 0;)
            if (m_clients[i].WantsModemState())
                Flush(i);
    }

    // Decrypted bytes waiting in the library: at once; else the soonest end
    // of a handshake.
    int TlsTickMs() const
    {
        long long soonest = -1;
        for (const Client& client : m_clients) {
            if (!client.tls)
                continue;
            if (client.tls->Established() && client.tls->Pending())
                return 0;
            if (!client.tls->Established()) {
                const long long ms = client.handshakeEnd.RemainingMs();
                soonest = soonest < 0 || ms < soonest ? ms : soonest;
            }
        }
        return soonest > INT_MAX ? INT_MAX : static_cast<int>(soonest);
    }
    void DropSlowHandshakes()
    {
        for (std::size_t i = m_clients.size(); i-- > 0;)
            if (m_clients[i].tls && !m_clients[i].tls->Established() && m_clients[i].handshakeEnd.Expired())
                Drop(i, "refused: no TLS handshake within " + std::to_string(HANDSHAKE_MS / 1000) + " s");
    }

    int IdleTickMs() const
    {
        long long soonest = -1;
        for (const Client& client : m_clients) {
            const long long ms = client.idleEnd.RemainingMs();
            if (m_idleMs > 0 && (soonest < 0 || ms < soonest))
                soonest = ms;
        }
        return soonest > INT_MAX ? INT_MAX : static_cast<int>(soonest);
    }
    void DropIdle()
    {
        for (std::size_t i = m_clients.size(); m_idleMs > 0 && i-- > 0;)
            if (m_clients[i].idleEnd.Expired())
                Drop(i, "disconnected: nothing went either way for " + std::to_string(m_idleMs / 1000) +
                            " s (--idle-timeout)");
    }
    // A client with held frames: the next wait lasts at most CORK_MS, and a
    // turn without line data sends them.
    int CorkTickMs() const
    {
        for (const Client& client : m_clients)
            if (client.outlet.Corked())
                return CORK_MS;
        return -1;
    }
    void UncorkAfterBurst()
    {
        if (!m_fromLine)
            for (Client& client : m_clients)
                client.outlet.Uncork();
        m_fromLine = false;
    }

    long long LingerMs() const { return m_idleMs > 0 ? m_idleMs : READER_LINGER_MS; }

    int ReaderTickMs() const
    {
        long long soonest = -1;
        for (const Client& client : m_clients) {
            const long long ms = client.readerEnd.RemainingMs();
            if (client.readOnly && (soonest < 0 || ms < soonest))
                soonest = ms;
        }
        return soonest > INT_MAX ? INT_MAX : static_cast<int>(soonest);
    }
    // A reader that has taken all, with nothing more for it: closed once.
    void DropQuietReaders()
    {
        for (std::size_t i = m_clients.size(); i-- > 0;) {
            const Client& client = m_clients[i];
            if (client.readOnly && client.queue.Empty() && client.readerEnd.Expired())
                Drop(i, "closed: it had shut its sending side, and nothing came for it for " +
                            Seconds(LingerMs()));
        }
    }
    static std::string Seconds(long long ms)
    {
        return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    }

    // A byte either way: the client is not idle.
    void Touch(Client& client) const
    {
        if (m_idleMs > 0)
            client.idleEnd = tq::CDeadline::InMs(m_idleMs);
    }

    void ServeClient(std::size_t i, short got, OutQueue& toLine)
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

    // Data for the line with the Telnet taken out; answers for the client.
    void FromTelnet(std::size_t i, const unsigned char* buf, std::size_t n, OutQueue& toLine)
    {
        Client& client = m_clients[i];
        std::string data;
        std::string answers;
        client.telnet->FromClient(buf, n, &data, &answers);
        if (client.port->TakeOutPurge())
            toLine.Clear();
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
        client.toLine += data.size();
        Show(Traffic::TO_DEVICE, bytes, data.size());
        toLine.Add(bytes, data.size());
        if (client.telnet->Broken())
            return Drop(i, "disconnected: it does not speak Telnet");
        client.queue.Add(reinterpret_cast<const unsigned char*>(answers.data()), answers.size());
        Flush(i);
    }

    // One receive from the client: its bytes, 0 when it closed (a TLS
    // close notify too), -1 with errno (EAGAIN for nothing now).
    static ssize_t Receive(Client& client, unsigned char* buf, std::size_t size)
    {
        if (!client.tls)
            return recv(client.fd, buf, size, MSG_DONTWAIT);
        CTlsStream::Step step = CTlsStream::Step::Done;
        const int n = client.tls->Read(buf, static_cast<int>(size), &step);
        if (n > 0)
            return n;
        if (n == 0) {
            errno = EAGAIN;
            return -1;
        }
        errno = ECONNRESET;
        return client.tls->Why() == "closed" ? 0 : -1;
    }

    // A step of a client's handshake; once done it is a client as any
    // other, said with its certificate's subject when it showed one.
    void Handshake(std::size_t i)
    {
        Client& client = m_clients[i];
        const CTlsStream::Step step = client.tls->Handshake();
        client.tlsWantsWrite = step == CTlsStream::Step::WantWrite;
        if (step == CTlsStream::Step::WantRead || step == CTlsStream::Step::WantWrite)
            return;
        const std::string subject = client.tls->PeerSubject();
        const std::string shown = subject.empty() ? "" : " (certificate " + subject + ")";
        if (step == CTlsStream::Step::Failed)
            return Drop(i, "refused: " + client.tls->Why() + shown);
        if (!m_dialer)
            Say(m_label.c_str(), "client " + client.name + " speaks TLS" + shown);
        Touch(client);
        if (m_port)
            StartTelnet(i);
        else
            Flush(i);
    }

    // One send of what waits for the client; false when it failed.
    bool Send(Client& client) const
    {
        const std::size_t before = client.queue.Size();
        if (client.tls) {
            CTlsStream::Step step = CTlsStream::Step::Done;
            const std::size_t len = client.queue.Size() < TLS_WRITE_MAX ? client.queue.Size() : TLS_WRITE_MAX;
            const int n = client.tls->Write(client.queue.Front(), static_cast<int>(len), &step);
            if (n < 0)
                return false;
            client.queue.Drop(static_cast<std::size_t>(n));
        } else if (!client.outlet.Drain(client.queue)) {
            return false;
        }
        if (client.queue.Size() < before)
            Touch(client);
        return true;
    }

    // Writes what the client takes now; drops a client that is gone or
    // lags too far behind.
    void Flush(std::size_t i)
    {
        Client& client = m_clients[i];
        if (client.Sends() && !Send(client))
            Drop(i, "disconnected");
        else if (client.queue.Size() > CLIENT_QUEUE_MAX)
            Drop(i, "disconnected: it does not read fast enough, " + std::to_string(client.queue.Size()) +
                        " bytes behind the line (at most " + std::to_string(CLIENT_QUEUE_MAX) + " may wait for it)");
    }

    void Accept()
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
    void Adopt(int conn, const std::string& name, bool web = false)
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
    void YieldReader(const std::string& newcomer)
    {
        for (std::size_t i = 0; i < m_clients.size(); ++i)
            if (m_clients[i].readOnly && m_clients[i].queue.Empty())
                return Drop(i, "disconnected: it had shut its sending side and taken all; " + newcomer +
                                   " takes its place");
    }

    void StartTelnet(std::size_t i)
    {
        Client& client = m_clients[i];
        client.port.reset(new ClientPort(*m_port, m_label, client.name, &m_changes));
        client.telnet.reset(new rfc2217::CSession(*client.port, SIGNATURE));
        std::string offer;
        client.telnet->Start(&offer);
        client.queue.Add(reinterpret_cast<const unsigned char*>(offer.data()), offer.size());
        Flush(i);
    }

    void Drop(std::size_t i, const std::string& why)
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

    // What clients changed lasts while one is connected: the next one,
    // after none, finds the line as the bridge set it.
    void RestLine() const
    {
        std::string runs;
        if (m_port && !m_keepSettings && m_port->Rest(&runs))
            Say(m_label.c_str(), "no client is left: the line runs its own settings again, " + runs);
    }

    int m_listener;
    std::size_t m_max;
    long long m_idleMs;
    CLineSettings* m_port;
    bool m_keepSettings;
    CLabel m_label;
    std::vector<CCidr> m_allow;
    CModemPoll m_modem;
    CDialer* m_dialer = nullptr;
    const CTlsContext* m_tls;
    int m_listenSlot = -1;
    std::vector<Client> m_clients;
    // The line brought bytes in this turn.
    bool m_fromLine = false;
    unsigned long long m_dropped = 0;
    unsigned long long m_changes = 0;
};

}  // namespace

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
