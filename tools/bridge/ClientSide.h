#ifndef TQSER_TOOL_CLIENTSIDE_H
#define TQSER_TOOL_CLIENTSIDE_H

// The listening (and dialling) side of a bridge: its TCP clients, each a
// reader of all the line sends and a writer to it, RFC 2217 for each that
// speaks it, the pace of the line, idle clients and keepalive. Its members
// by concern: ClientSide.cpp (the clients and the pump), ClientSideTimers.cpp
// (idle, half-closed readers, corked frames), ClientSideTls.cpp (handshakes,
// a client's bytes either way), ClientSideTelnet.cpp (RFC 2217, the modem
// lines, the line put back).

#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "base/Report.h"
#include "bridge/BridgeSide.h"
#include "bridge/Cidr.h"
#include "bridge/Client.h"
#include "line/Definition.h"
#include "loop/OutQueue.h"
#include "loop/Poller.h"
#include "loop/Pump.h"
#include "loop/Streams.h"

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
    ~ClientSide() override;

    void UseTls(const CTlsContext* tls) override { m_tls = tls; }
    void WatchDrain(Poller& poller) override;
    void ServeDrain(const Poller& poller) override;
    bool Drained() const override;
    void Figures(CSideFigures* figures) const override;
    bool TakeClient(int fd, const std::string& name, std::string* why) override;

protected:
    void WatchFar(Poller& poller, bool lineRoom) override;
    End ServeFar(const Poller& poller, OutQueue& toLine) override;
    bool FarTakes() const override;
    void ToFar(const unsigned char* data, std::size_t len) override;
    int FarTickMs() const override;
    End FarTick() override;

private:
    // The pump ticks after every wait: the modem lines are read when a
    // second has passed since the last reading, and only while a client
    // asked for them.
    int ModemTickMs() const { return m_modem.DueInMs(m_clients); }
    void ReadModemLines();

    int TlsTickMs() const;
    void DropSlowHandshakes();

    int IdleTickMs() const;
    void DropIdle();
    int CorkTickMs() const;
    void UncorkAfterBurst();

    long long LingerMs() const { return m_idleMs > 0 ? m_idleMs : READER_LINGER_MS; }

    int ReaderTickMs() const;
    void DropQuietReaders();
    static std::string Seconds(long long ms);

    void Touch(Client& client) const;

    void ServeClient(std::size_t i, short got, OutQueue& toLine);
    void FromTelnet(std::size_t i, const unsigned char* buf, std::size_t n, OutQueue& toLine);
    static ssize_t Receive(Client& client, unsigned char* buf, std::size_t size);
    void Handshake(std::size_t i);
    bool Send(Client& client) const;
    void Flush(std::size_t i);
    void Accept();
    void Adopt(int conn, const std::string& name, bool web = false);
    void YieldReader(const std::string& newcomer);
    void StartTelnet(std::size_t i);
    void Drop(std::size_t i, const std::string& why);
    void RestLine() const;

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

#endif
