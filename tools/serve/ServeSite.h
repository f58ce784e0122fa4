#ifndef TQSER_TOOL_SERVESITE_H
#define TQSER_TOOL_SERVESITE_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/HttpServer.h"
#include "http/HttpSite.h"
#include "serve/ServeLoop.h"
#include "serve/SiteLine.h"

// The web side of serve (or of a bridge): the status page and its live
// snapshot, a console per line in the browser, the figures Prometheus
// scrapes. A console is one
// more client of its line: a socket pair, one end the line's side takes as
// a client, the other pumped here to the browser's WebSocket. Stepped in
// the service's loop; with no browser connected it asks for no wake-up.
class CServeSite : public IHttpSite, public IStepped {
public:
    // `lines` outlives the site.
    explicit CServeSite(const ISiteLines& lines);
    ~CServeSite() override;
    CServeSite(const CServeSite&) = delete;
    CServeSite& operator=(const CServeSite&) = delete;

    int Start(CHttpConfig config, std::string* error);
    CHttpServer& Server() { return m_server; }
    // The loop that steps the lines: a line given a console is woken.
    void UseLoop(CServeLoop* loop) { m_loop = loop; }
    // A reload changed the lines: every watching page hears it now.
    void LinesChanged();
    // Every browser let go.
    void Stop();

    void Watch(Poller& poller) override;
    int WaitMs() const override;
    void Serve(const Poller& poller) override;

    CHttpReply Get(const std::string& path, const CHttpUser& user) override;
    bool OpenSocket(const std::string& path, const CHttpUser& user, CWebSocketId id) override;
    void SocketMessage(CWebSocketId id, const std::string& bytes, bool binary) override;
    void SocketClosed(CWebSocketId id) override;

private:
    // A browser's console: our end of its socket pair, and what waits for
    // the line.
    struct CConsole {
        int fd = -1;
        bool rw = false;
        std::string toLine;
        int slot = -1;
    };

    ISiteLine* Find(const std::string& name) const;
    std::vector<CLineView> Views() const;
    void PushStatus(bool always);
    void ServeConsole(CWebSocketId id, CConsole& console, short events);
    void CloseConsole(CWebSocketId id);

    const ISiteLines& m_lines;
    CServeLoop* m_loop = nullptr;
    CHttpServer m_server;
    std::map<CWebSocketId, CConsole> m_consoles;
    std::vector<CWebSocketId> m_watchers;
    std::string m_lastLines;  // the last snapshot sent, its lines alone
    tq::CDeadline m_nextPush = tq::CDeadline::InMs(0);
    bool m_changed = false;
};

#endif
