#ifndef TQSER_TOOL_BRIDGESIDE_H
#define TQSER_TOOL_BRIDGESIDE_H

// The side a bridge serves its line to: what every kind shows and logs,
// and the makers of the kinds: TCP clients, listened for or the one
// connection dialled (ClientSide.cpp), and a linked pseudo-terminal
// (BridgePty.cpp).

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "base/Report.h"
#include "bridge/SideFigures.h"
#include "line/Definition.h"
#include "loop/OutQueue.h"
#include "loop/Output.h"
#include "loop/Poller.h"
#include "loop/Pump.h"
#include "loop/Streams.h"
#include "telnet/Rfc2217.h"

class CDialer;
class CTlsContext;
class CLineSettings;
class LinkedPty;

// The most clients one listening bridge takes at once.
const long MAX_CLIENTS = 64;

// What both kinds of bridge show and log: --hex on standard output (the
// bytes themselves go to the clients only), --log.
class BridgeSide : public Side {
public:
    BridgeSide(FILE* out, const DeviceArgs& opt, LogFile& log)
        : m_console(out), m_traffic(&m_console.Out(), opt.hex, opt.hex && opt.timestamp, true), m_hex(opt.hex), m_log(log)
    {
    }

    void Watch(Poller& poller, bool lineRoom) override
    {
        m_console.Watch(poller, false);
        m_log.Watch(poller);
        WatchFar(poller, lineRoom);
    }
    End Serve(const Poller& poller, OutQueue& toLine) override
    {
        m_log.Serve(poller);
        // A dump that cannot be shown is given up; the bridge goes on.
        if (!m_console.Drain(poller)) {
            m_hex = false;
            m_console.Out().Clear();
        }
        return ServeFar(poller, toLine);
    }
    // The dump and the log never hold back the line: they drop instead.
    bool TakesFromLine() const override { return FarTakes(); }
    End FromLine(const unsigned char* data, std::size_t len) override
    {
        m_fromLineBytes += len;
        Show(Traffic::FROM_DEVICE, data, len);
        m_log.Add(data, len);
        ToFar(data, len);
        return End::None;
    }
    int TickInMs(bool) const override { return SoonerMs(m_traffic.IdleInMs(), SoonerMs(m_log.IdleInMs(), FarTickMs())); }
    End OnTick(bool) override
    {
        m_traffic.Idle();
        m_log.Idle();
        return FarTick();
    }
    void Finish()
    {
        m_traffic.Finish();
        m_console.Finish();
        m_log.Finish();
    }
    // At the end, with the line no longer read: what waits for the far end
    // goes out as it takes it. Drained once nothing waits.
    // The TLS context for the connections to come (a reload's).
    virtual void UseTls(const CTlsContext* /*tls*/) {}
    virtual void WatchDrain(Poller& /*poller*/) {}
    virtual void ServeDrain(const Poller& /*poller*/) {}
    virtual bool Drained() const { return true; }
    // Its clients and the bytes it carried.
    virtual void Figures(CSideFigures* figures) const
    {
        figures->toLine = m_toLineBytes;
        figures->fromLine = m_fromLineBytes;
    }
    // A browser's console as one more client: `fd` a connected stream
    // socket whose other end the web side pumps; it speaks the line's
    // bytes, never Telnet nor TLS. False, with `*why`, when the side takes
    // no more clients (or none: a pseudo-terminal, a dialled connection);
    // `fd` is then still the caller's.
    virtual bool TakeClient(int /*fd*/, const std::string& /*name*/, std::string* why)
    {
        *why = "the line has no clients here (it needs --listen)";
        return false;
    }

protected:
    // The far end: whom the bridge serves the line to (its TCP clients,
    // the connection it dialled, the program on the pseudo-terminal). Each
    // kind watches and serves it, says whether it takes the line's bytes
    // now, and gets them.
    virtual void WatchFar(Poller& poller, bool lineRoom) = 0;
    virtual End ServeFar(const Poller& poller, OutQueue& toLine) = 0;
    virtual bool FarTakes() const = 0;
    virtual void ToFar(const unsigned char* data, std::size_t len) = 0;
    virtual int FarTickMs() const { return -1; }
    virtual End FarTick() { return End::None; }

    // What goes either way: the dump, and the log of both directions.
    void Show(Traffic::Dir dir, const unsigned char* data, std::size_t len)
    {
        if (dir == Traffic::TO_DEVICE) {
            m_toLineBytes += len;
            m_log.AddSent(data, len);
        }
        if (!m_hex)
            return;
        if (m_dumpBound.Room(m_console.Out().Size()))
            m_traffic.Show(dir, data, len);
        else
            m_traffic.Skip(dir, len);
    }

private:
    Console m_console;
    Traffic m_traffic;
    CopyBound m_dumpBound{"bridge", "the dump on standard output"};
    bool m_hex;
    LogFile& m_log;
    unsigned long long m_toLineBytes = 0;
    unsigned long long m_fromLineBytes = 0;
};

// The serial line that clients speaking RFC 2217 set (null: they speak raw
// bytes), and whether what they set outlives them: without keepSettings,
// the line rests at its own settings once the last client has gone.
struct TelnetLine {
    CLineSettings* line = nullptr;
    bool keepSettings = false;
};

// Up to `max` TCP clients on `listener` (with `idleMs` above 0 a silent one
// is let go; `allow` the networks they may come from, checked; with `tls`
// each speaks TLS, its handshake done before any of its bytes counts).
std::unique_ptr<BridgeSide> MakeListenSide(FILE* out, const DeviceArgs& opt, LogFile& log, int listener,
                                           std::size_t max, long long idleMs, const TelnetLine& telnet,
                                           CLabel label, const std::string& allow, const CTlsContext* tls);
// The one connection `dialer` makes, served as a client.
std::unique_ptr<BridgeSide> MakeDialSide(FILE* out, const DeviceArgs& opt, LogFile& log, CDialer& dialer,
                                         const TelnetLine& telnet, CLabel label, const CTlsContext* tls);
// The programs that open `pty`'s link.
std::unique_ptr<BridgeSide> MakePtySide(FILE* out, const DeviceArgs& opt, LogFile& log, const LinkedPty& pty);

#endif
