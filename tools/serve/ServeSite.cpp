/*
 * Answers a browser's page requests from the current lines, pushes status snapshots to the sockets
 * that watch, and carries console bytes between WebSockets and lines. OpenSocket sorts a new
 * socket into m_watchers or m_consoles by its path, and SocketClosed takes it out of either.
 * Browser input waits in a console's toLine until its socket pair accepts it, while output goes
 * from the pair into the server's queue. Each turn needs Watch before Serve on the same poller,
 * because Serve reads results by the slots Watch stored.
 */
#include "serve/ServeSite.h"

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "base/Report.h"
#include "bridge/BridgeSide.h"
#include "serve/ServeStatus.h"

namespace {

// While a page watches, the snapshot is looked at this often and sent
// when it changed: bytes flowing move the counters at most this often.
const int PUSH_MS = 500;
// What may wait for the browser before the line's bytes wait in the line's
// side (which lets a client go that lags too far).
const std::size_t CONSOLE_HOLD_AT = 256 * 1024;
// What a browser may have typed that the line has not taken yet.
const std::size_t CONSOLE_INPUT_MAX = 64 * 1024;

const char STATUS_SOCKET[] = "/ws/status";
const char CONSOLE_SOCKET[] = "/ws/console/";
const char CONSOLE_PAGE[] = "/console/";

bool StartsWith(const std::string& text, const char* lead)
{
    // A text shorter than the lead just compares unequal: "/ws" against "/ws/console/" is false,
    // without an exception.
    return text.compare(0, std::char_traits<char>::length(lead), lead) == 0;
}

// Call it only after StartsWith held, as substr throws when the text is shorter than the lead.
// "/console/" itself gives an empty name.
std::string After(const std::string& text, const char* lead)
{
    return text.substr(std::char_traits<char>::length(lead));
}

// One of the page's two HTML files, from the web directory.
CHttpReply Page(const char* file)
{
    std::ifstream in(HttpWebDir() + "/" + file, std::ios::binary);
    if (!in)
        return CHttpReply::Status(500, std::string("the page's file ") + file + " is not installed\n");
    std::ostringstream body;
    body << in.rdbuf();
    return CHttpReply::Of("text/html; charset=utf-8", body.str());
}

std::string ClientName(const CHttpUser& user)
{
    return "web " + user.address + (user.name.empty() ? "" : " (" + user.name + ")");
}

}  // namespace

CServeSite::CServeSite(const ISiteLines& lines) : m_lines(lines), m_server(*this) {}

// CConsole does not close its descriptor itself, so destruction has to go through Stop.
CServeSite::~CServeSite()
{
    Stop();
}

int CServeSite::Start(CHttpConfig config, std::string* error)
{
    // The page shows each line's last event: kept from now on.
    KeepLastEvents();
    return m_server.Start(std::move(config), error);
}

void CServeSite::Stop()
{
    m_server.Stop();
    // CloseConsole erases the entry, so each round takes begin() afresh instead of advancing an
    // iterator.
    while (!m_consoles.empty())
        CloseConsole(m_consoles.begin()->first);
    m_watchers.clear();
}

void CServeSite::LinesChanged()
{
    // Nothing is sent here: the flag makes WaitMs return 0 and lets PushStatus skip its interval.
    // A snapshot equal to the last one sent is still held back.
    m_changed = true;
}

ISiteLine* CServeSite::Find(const std::string& name) const
{
    // Looked up by name on each request, and consoles keep no pointer to their line, so none is
    // left over when a reload replaces the lines. The first match wins.
    for (ISiteLine* line : m_lines.Lines())
        if (line->Name() == name)
            return line;
    return nullptr;
}

std::vector<CLineView> CServeSite::Views() const
{
    std::vector<CLineView> views;
    for (ISiteLine* line : m_lines.Lines())
        views.push_back(line->View());
    return views;
}

CHttpReply CServeSite::Get(const std::string& path, const CHttpUser& /*user*/)
{
    if (path == "/")
        return Page("index.html");
    if (StartsWith(path, CONSOLE_PAGE))
        return Find(After(path, CONSOLE_PAGE)) != nullptr ? Page("console.html") : CHttpReply::NotFound();
    if (StartsWith(path, "/assets/"))
        return HttpAssetReply(After(path, "/assets/"));
    if (path == "/status.json")
        return CHttpReply::Of("application/json", StatusJson(Views(), NowUnixMs()));
    if (path == "/metrics")
        return CHttpReply::Of("text/plain; version=0.0.4; charset=utf-8", MetricsText(Views(), ThisProcess()));
    return CHttpReply::NotFound();
}

bool CServeSite::OpenSocket(const std::string& path, const CHttpUser& user, CWebSocketId id)
{
    if (path == STATUS_SOCKET) {
        m_watchers.push_back(id);
        // A new watcher gets its snapshot at once, since PushStatus stays silent while nothing
        // changes.
        const std::string status = StatusJson(Views(), NowUnixMs());
        m_server.Send(id, status, false);
        return true;
    }
    if (!StartsWith(path, CONSOLE_SOCKET))
        return false;
    const std::string name = After(path, CONSOLE_SOCKET);
    ISiteLine* line = Find(name);
    if (line == nullptr)
        return false;
    const CLineView view = line->View();
    m_server.Send(id,
                  "{\"name\":" + JsonString(name) + ",\"access\":\"" + (user.rw ? "rw" : "ro") +
                      "\",\"runs\":" + JsonString(view.runs) + "}",
                  false);
    BridgeSide* side = line->AttachedSide();
    int pair[2] = {-1, -1};
    std::string why = "the line is not open: " + view.event;
    // The order matters: without a side no pair is made, and both ends stay -1. Once TakeClient
    // succeeds, pair[0] belongs to the side; when it refuses, both ends are closed here, so it
    // must leave pair[0] open then.
    if (side == nullptr || socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0 ||
        !side->TakeClient(pair[0], ClientName(user), &why)) {
        if (pair[0] >= 0) {
            close(pair[0]);
            close(pair[1]);
        }
        // The socket counts as accepted even though the console failed, so that the browser can be
        // told why before it closes.
        m_server.Send(id, "{\"error\":" + JsonString(why) + "}", false);
        m_server.Close(id);
        return true;
    }
    // The line may be parked: its new client is watched from the next turn.
    if (m_loop != nullptr)
        m_loop->WakeAllSoon();
    CConsole console;
    console.fd = pair[1];
    console.rw = user.rw;
    m_consoles[id] = console;
    return true;
}

void CServeSite::SocketMessage(CWebSocketId id, const std::string& bytes, bool binary)
{
    const auto found = m_consoles.find(id);
    // A reader's keys reach nothing; text frames are not keys.
    if (found == m_consoles.end() || !found->second.rw || !binary)
        return;
    CConsole& console = found->second;
    // Checked before appending, so toLine never exceeds 65536 bytes: with 65000 waiting, 536 more
    // fit and 537 close the socket.
    if (console.toLine.size() + bytes.size() > CONSOLE_INPUT_MAX)
        return m_server.Close(id);
    console.toLine += bytes;
    // POLLOUT is assumed rather than polled, to send the keys without waiting a turn. If the pair
    // is full, they stay in toLine and Watch asks for POLLOUT.
    ServeConsole(id, console, POLLOUT);
}

void CServeSite::SocketClosed(CWebSocketId id)
{
    CloseConsole(id);
    for (std::size_t i = 0; i < m_watchers.size(); ++i)
        if (m_watchers[i] == id) {
            m_watchers.erase(m_watchers.begin() + static_cast<long>(i));
            break;
        }
}

void CServeSite::CloseConsole(CWebSocketId id)
{
    // Ids of status watchers arrive here too through SocketClosed, and find nothing to close.
    const auto found = m_consoles.find(id);
    if (found == m_consoles.end())
        return;
    // The line's side reads the end and lets its client go.
    close(found->second.fd);
    m_consoles.erase(found);
}

void CServeSite::Watch(Poller& poller)
{
    m_server.AddTo(poller);
    for (auto& entry : m_consoles) {
        CConsole& console = entry.second;
        // Checked before the read, so a queue just under the limit can still take one more read of
        // up to 4096 bytes.
        const bool room = m_server.Queued(entry.first) < CONSOLE_HOLD_AT;
        // With neither event wanted the descriptor is still added, as poll reports POLLHUP and
        // POLLERR unasked.
        console.slot = poller.Add(console.fd, static_cast<short>((room ? POLLIN : 0) |
                                                                  (console.toLine.empty() ? 0 : POLLOUT)));
    }
}

int CServeSite::WaitMs() const
{
    int ms = m_server.TimeoutMs();
    if (m_changed)
        return 0;
    // The push deadline counts only while someone watches; otherwise it would wake the loop for
    // nothing.
    if (!m_watchers.empty()) {
        const long long push = m_nextPush.RemainingMs();
        ms = SoonerMs(ms, push > INT_MAX ? INT_MAX : static_cast<int>(push));
    }
    return ms;
}

void CServeSite::Serve(const Poller& poller)
{
    // The server goes first, as it may open or close consoles; the ids are collected afterwards.
    // Each is looked up again before use, so an entry erased meanwhile is skipped. A console
    // opened here keeps slot -1 until the next Watch.
    m_server.Handle(poller);
    std::vector<CWebSocketId> ids;
    for (const auto& entry : m_consoles)
        ids.push_back(entry.first);
    for (const CWebSocketId id : ids) {
        const auto found = m_consoles.find(id);
        if (found != m_consoles.end())
            ServeConsole(id, found->second, poller.Revents(found->second.slot));
    }
    PushStatus(false);
}

void CServeSite::ServeConsole(CWebSocketId id, CConsole& console, short events)
{
    if ((events & POLLOUT) != 0 && !console.toLine.empty()) {
        // A partial send removes only what was taken: of 100 bytes with 60 sent, 40 wait for the
        // next POLLOUT. Without MSG_NOSIGNAL, a pair whose other end is closed would raise
        // SIGPIPE, which by default ends the process.
        const ssize_t n = send(console.fd, console.toLine.data(), console.toLine.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            console.toLine.erase(0, static_cast<std::size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return m_server.Close(id);
    }
    // A hang-up also leads to recv, so bytes the line left behind are read before the 0 that means
    // the end.
    if ((events & (POLLIN | POLLHUP | POLLERR)) == 0)
        return;
    char buf[4096];
    // One read a turn keeps a busy console from holding up the loop; poll reports the rest again
    // next turn.
    const ssize_t n = recv(console.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0)
        m_server.Send(id, std::string(buf, static_cast<std::size_t>(n)), true);
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        // The line let its client go (the line ended, or it lagged).
        m_server.Close(id);
}

void CServeSite::PushStatus(bool always)
{
    // The flag is cleared even with nobody watching, or WaitMs would keep returning 0 and the loop
    // would spin.
    if (m_watchers.empty()) {
        m_changed = false;
        return;
    }
    if (!always && !m_changed && !m_nextPush.Expired())
        return;
    m_changed = false;
    // Moved on before the comparison, so an unchanged snapshot also waits a full interval instead
    // of leaving an expired deadline.
    m_nextPush = tq::CDeadline::InMs(PUSH_MS);
    // The time alone changing is no news.
    std::string lines = LinesJson(Views());
    if (lines == m_lastLines)
        return;
    const std::string sent = StatusJsonOf(lines, NowUnixMs());
    // Swapped only after `sent` is built, since `lines` holds the previous snapshot from here on.
    m_lastLines.swap(lines);
    for (const CWebSocketId id : m_watchers)
        m_server.Send(id, sent, false);
}
