#ifndef TQSER_TOOL_SERVELINE_H
#define TQSER_TOOL_SERVELINE_H

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "Deadline.h"
#include "bridge/Bridge.h"
#include "line/DeviceLine.h"
#include "loop/Pump.h"
#include "serve/ServeFile.h"
#include "serve/ServeLoop.h"
#include "serve/ServeStatus.h"
#include "serve/SiteLine.h"

// One line of serve: a bridge stepped in the service's poll loop. What is
// missing (the port, the node) is tried again once a second, said once when
// it goes and once when it is back; meanwhile the port stays bound and
// clients wait in its queue.
// Which line holds which device of the one manager: the module holds one
// device per identifier, and two lines must never share one.
class CDeviceBook {
public:
    explicit CDeviceBook(ISerManager* manager) : m_manager(manager) {}
    void Hold(ISerBase* dev, const CLabel& holder) { m_holders.emplace(dev, Holder{holder, false}); }
    void Release(ISerBase* dev) { m_holders.erase(dev); }
    bool Held(ISerBase* dev) const { return m_holders.count(dev) != 0; }
    // The line that holds `dev` is ending; it gives the device back once
    // its reader has stopped.
    void Ending(ISerBase* dev);
    // The device of `def` for `holder`; null and `*why` when another line
    // holds it, null and `*soon` when a line that is ending still does.
    ISerBase* Take(const std::string& def, int type, const CLabel& holder, std::string* why, bool* soon);

private:
    struct Holder {
        CLabel label;
        bool ending;
    };
    ISerManager* m_manager;
    std::map<ISerBase*, Holder> m_holders;
};

class CServeLine : public IStepped, public ISiteLine {
public:
    // `dev` null, or held by a line that is ending: the device is taken
    // from `book` once the node is there and the device free.
    CServeLine(const ServeEntry& entry, ISerBase* dev, CDeviceBook& book, FILE* out);
    ~CServeLine() override;
    CServeLine(const CServeLine&) = delete;
    CServeLine& operator=(const CServeLine&) = delete;

    const std::string& Text() const { return m_text; }
    // A reload kept the line at `where`: an unnamed line is named by it.
    void Moved(const std::string& where);
    // A reload: its TLS certificate, key and authorities read again for
    // the clients to come (those connected keep their session); a file
    // that does not read keeps the ones before, said.
    void ReadCertificatesAgain();
    // The service ends soon: the line's reader stops with all others.
    void RequestStop()
    {
        if (m_pump)
            m_pump->RequestStop();
    }
    // A reload ended the line: its port and clients go now, its reader is
    // told to stop, and the line is kept until Retired() without being
    // stepped, so that the loop never waits for a reader.
    void Retire();
    bool Retired() const { return !m_pump || m_pump->ReaderEnded(); }
    // The side that serves the line's clients; null while it has none.
    BridgeSide* AttachedSide() const override { return m_ends.AttachedSide(); }
    // What the web side shows of it: its name, state, last event, clients
    // and bytes.
    CLineView View() override;
    // --name, else FILE:LINE of where it is now.
    std::string Name() const override;
    void Watch(Poller& poller) override;
    // After Watch: how long the wait may last for this line, -1 for ever.
    int WaitMs() const override;
    void Serve(const Poller& poller) override;

private:
    void Retry();
    static ISerBase* DeviceFor(void* line, const std::string& def, int type, std::string* why);
    void Lost(End end);
    void RetryLater(const std::string& why);
    void Ends(const std::string& why);

    // "serve: NAME" with --name, else "serve: FILE:LINE" of where the line
    // is now; every piece of the line names it so.
    CLabel m_label;
    bool m_named;
    std::string m_text;
    FILE* m_out;
    CDeviceBook& m_book;
    ISerBase* m_held = nullptr;
    CDeviceLine m_link;
    CBridgeEnds m_ends;
    bool m_created = false;
    Side* m_side = nullptr;
    std::string m_why;
    // A pseudo-terminal named by itself: its number goes to the next one
    // opened, perhaps someone's login, so it is never tried again.
    std::string m_ptyNamed;
    bool m_ended = false;
    bool m_retired = false;
    std::string m_def;
    unsigned long long m_reconnects = 0;
    // The device is still held by a line that is ending.
    bool m_soon = false;
    tq::CDeadline m_retry = tq::CDeadline::InMs(0);
    std::unique_ptr<CPump> m_pump;
};

#endif
