// The web side in the test's own poll loop, on loopback, against clients
// nobody here wrote: curl for HTTP and TLS, websocket-client for WebSockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Stopwatch.h"
#include "http/HttpServer.h"
#include "http/WebSocket.h"
#include "tool_certificates.h"
#include "tool_run.h"

namespace {

// The passwords behind these hashes are "ro-secret" for viewer and "rw-secret" for admin, and the
// curl and WebSocket calls below log in with them.
const char* const USERS =
    "viewer:$y$j9T$3pSnzmUSn01ziAlPASezB1$bUGJ5Tao.aXNV5sbz6ltxX2KjYJiL0SUv9/YDM21WN1:ro\n"
    "admin:$6$wFAzZaushnl2eBmf$aEICNVP8jF2raM0zEqGE/g68/HVGlDJYYdu.oy2y7irpk1WC43lQZYYsMeW1dUUVFI.JtSfnAOJJ6YNzV2jgp1:rw\n";

// Routes of the test's own: who asks, the assets, an echo WebSocket.
class EchoSite : public IHttpSite {
public:
    // Set by the fixture before the server starts. The server is constructed from the site, so the
    // site cannot be given its server in the same step.
    CHttpServer* server = nullptr;
    // Ids move from open to closed in SocketClosed. The tests watch both to learn when the server
    // has noticed a connection come or go.
    std::set<CWebSocketId> open;
    std::vector<CWebSocketId> closed;

    // The path comes decoded and without its query: "/console/line%20one?x=1" arrives as
    // "/console/line one". Without a users file the name is empty, so the greeting reads "hello
    // rw" with two spaces.
    CHttpReply Get(const std::string& path, const CHttpUser& user) override
    {
        if (path == "/")
            return CHttpReply::Of("text/html; charset=utf-8", "hello " + user.name + " " + (user.rw ? "rw" : "ro"));
        if (path.compare(0, 8, "/assets/") == 0)
            return HttpAssetReply(path.substr(8));
        if (path.compare(0, 9, "/console/") == 0)
            return CHttpReply::Of("text/plain", "console of " + path.substr(9));
        return CHttpReply::NotFound();
    }
    // Returning false refuses the path, which the client sees as 404. The greeting is sent before
    // this returns, so the id must already take messages, and the greeting is the first thing the
    // client gets.
    bool OpenSocket(const std::string& path, const CHttpUser& user, CWebSocketId id) override
    {
        if (path != "/ws/echo")
            return false;
        open.insert(id);
        m_ro[id] = !user.rw;
        server->Send(id, "{\"user\":\"" + user.name + "\",\"access\":\"" + (user.rw ? "rw" : "ro") + "\"}", false);
        return true;
    }
    // Only binary messages from a read-only user are dropped; text is echoed to everyone. That
    // difference lets a test see the access at work on a socket.
    void SocketMessage(CWebSocketId id, const std::string& bytes, bool binary) override
    {
        if (!(binary && m_ro[id]))
            server->Send(id, bytes, binary);
    }
    void SocketClosed(CWebSocketId id) override
    {
        // erase returns 0 for an id that never opened or was already closed, so this one check
        // catches both.
        EXPECT_EQ(open.erase(id), 1u) << "closed once, after it opened";
        closed.push_back(id);
    }

private:
    std::map<CWebSocketId, bool> m_ro;
};

struct ChildResult {
    // Stays -1 when the command could not be started or was ended by a signal.
    int status = -1;
    std::string out;
};

// Server and test share one thread. Nothing is served unless Turn runs, so a client has to be a
// child process, or a socket that the test never blocks on, while Run or the test itself keeps
// turning the loop.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        if (MhdApi(&error) == nullptr)
            GTEST_SKIP() << error;
        m_site.server = &m_server;
        m_dir = MakeTempDir("web");
        std::ofstream(m_dir + "/style.css") << "body { color: black; }\n";
        // This file lies beside the stylesheet in the same folder, so a 404 for it shows that
        // being there is not enough to be served.
        std::ofstream(m_dir + "/secret.txt") << "not an asset\n";
        setenv("TQSER_WEB_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override
    {
        // Stopping comes first because it reports the sockets still open through SocketClosed, and
        // the check after it relies on that. TearDown also runs after a skipped SetUp or a refused
        // Start, so Stop has to accept a server that never ran.
        m_server.Stop();
        EXPECT_TRUE(m_site.open.empty()) << "every open WebSocket told closed at the stop";
        if (!m_dir.empty())
            RemoveTree(m_dir);
    }

    // No port is chosen here; Start asks the server afterwards which one it listens on, and Url
    // uses that.
    static CEndpoint Loopback()
    {
        CEndpoint e;
        auto& v4 = reinterpret_cast<sockaddr_in&>(e.addr);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        e.len = sizeof v4;
        return e;
    }
    void Start(CHttpConfig config = CHttpConfig())
    {
        // A test that brings its own addresses keeps them; the others get one loopback listener,
        // which is why Port(0) is the port to use.
        if (config.listen.empty())
            config.listen.push_back(Loopback());
        std::string error;
        ASSERT_EQ(m_server.Start(std::move(config), &error), 0) << error;
        m_port = m_server.Port(0);
        ASSERT_GT(m_port, 0);
    }
    std::string Url(const char* scheme, const std::string& path) const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port) + path;
    }

    // One turn of the loop, as serve's: the server's descriptors and `more`.
    void Turn(int maxMs, const std::vector<int>& more = {}, std::vector<short>* revents = nullptr)
    {
        // The poller is built anew each turn, since the server's descriptors change as clients
        // come and go.
        Poller poller;
        m_server.AddTo(poller);
        // The caller's descriptors follow the server's, so their results start at this index and
        // keep the order of `more`.
        const std::size_t first = poller.Size();
        for (int fd : more)
            poller.Add(fd, POLLIN);
        // The server may have something due before maxMs. When it has nothing due it says -1, and
        // maxMs still has to bound the turn or the callers' time limits would never be checked.
        poller.Wait(SoonerMs(m_server.TimeoutMs(), maxMs));
        m_server.Handle(poller);
        if (revents != nullptr) {
            revents->clear();
            for (std::size_t i = first; i < poller.Size(); ++i)
                revents->push_back(poller.At(i).revents);
        }
    }

    // `command` run by the shell while the loop runs, its output.
    ChildResult Run(const std::string& command, int timeoutMs = 20000)
    {
        int out[2];
        ChildResult r;
        // Both ends close on exec. The copy that dup2 makes does not inherit the flag, so the
        // shell keeps the pipe only as its standard output.
        if (pipe2(out, O_CLOEXEC) != 0)
            return r;
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            // Reached only if the shell could not be started. _exit skips the exit handlers and
            // buffers inherited from the test process, which must not run twice.
            _exit(127);
        }
        // While the parent holds a write end, the read below would never see the end of the
        // output.
        close(out[1]);
        const Stopwatch clock;
        std::vector<short> revents;
        for (bool open = true; open && clock.Ms() < timeoutMs;) {
            // Turns of at most 100 ms let the time limit be checked even when the command prints
            // nothing.
            Turn(100, {out[0]}, &revents);
            // This turn was for the server alone. Reading now would block the loop, and with it
            // the server whose answer the command is waiting for.
            if (revents[0] == 0)
                continue;
            char buf[4096];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n > 0)
                r.out.append(buf, static_cast<std::size_t>(n));
            // Zero means that the command's output was closed, and an error ends the loop too.
            open = n > 0;
        }
        close(out[0]);
        int status = 0;
        // Past the limit the command may never end by itself, and waitpid would hang the test.
        // Killed this way, it reports status -1.
        if (clock.Ms() >= timeoutMs)
            kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        for (int i = 0; i < 5; ++i)
            Turn(0);  // what the client's end left to do
        return r;
    }
    // curl's status line and body: "200 text/css|body".
    ChildResult Curl(const std::string& args)
    {
        // The code and type are appended after the body, so a page ends in " 200 text/html;
        // charset=utf-8". Without -f curl exits with 0 on a 404 too, so the code must be read from
        // the output. Its limit of 10 s is below the 20 s of Run, so curl gives up first.
        return Run("curl -s --max-time 10 -w ' %{http_code} %{content_type}' " + args + " 2>/dev/null");
    }
    ChildResult WsClient(const std::string& args)
    {
        // Errors go into the same output as the messages, so a failing check prints the client's
        // own complaint.
        return Run("/usr/bin/python3 " TQSER_WS_CLIENT " " + args + " 2>&1");
    }

    // The order of these two matters: the site is built before the server that is constructed from
    // it, and destroyed after it.
    EchoSite m_site;
    CHttpServer m_server{m_site};
    std::string m_dir;
    int m_port = 0;
};

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(HttpServerTest, AnswersGetAndOnlyTheAssetsOfItsTable)
{
    Start();
    EXPECT_EQ(m_server.TimeoutMs(), -1) << "idle, it asks for no wake-up";
    struct Case {
        std::string args;
        const char* want;  // the end of curl's output
    };
    // The way out of the folder is tried twice: --path-as-is stops curl from folding ".." before
    // sending, and "%2e%2e" becomes ".." only once the server decodes it. Each refusal is the same
    // plain 404. -d sends a POST, and -I a HEAD, which is answered like a GET.
    const Case cases[] = {
        {Url("http", "/"), "hello  rw 200 text/html; charset=utf-8"},
        {Url("http", "/assets/style.css"), "body { color: black; }\n 200 text/css; charset=utf-8"},
        {Url("http", "/assets/secret.txt"), " 404 text/plain; charset=utf-8"},
        {"--path-as-is " + Url("http", "/assets/../secret.txt"), " 404 text/plain; charset=utf-8"},
        {Url("http", "/assets/%2e%2e/secret.txt"), " 404 text/plain; charset=utf-8"},
        {Url("http", "/assets/xterm.js"), " 404 text/plain; charset=utf-8"},  // in the table, not in the folder
        {Url("http", "/nothing"), " 404 text/plain; charset=utf-8"},
        {Url("http", "/console/line%20one?x=1"), "console of line one 200 text/plain"},
        {"-X POST -d x=1 " + Url("http", "/"), "only GET here\n 405 text/plain; charset=utf-8"},
        {"-I " + Url("http", "/"), "200 text/html; charset=utf-8"},
    };
    for (const Case& c : cases) {
        const ChildResult r = Curl(c.args);
        EXPECT_EQ(r.status, 0) << c.args;
        const std::string want = c.want;
        // The size is checked first: with a shorter output the unsigned subtraction would wrap and
        // compare would throw instead of failing the check.
        EXPECT_TRUE(r.out.size() >= want.size() && r.out.compare(r.out.size() - want.size(), want.size(), want) == 0)
            << c.args << ": " << r.out;
    }
    EXPECT_EQ(m_server.TimeoutMs(), -1) << "the clients gone, nothing is due";
}

TEST_F(HttpServerTest, BasicAuthenticationTellsReadOnlyFromReadWrite)
{
    std::string error;
    if (CryptHash("x", "$6$saltsalt$", &error).empty())
        GTEST_SKIP() << error;
    CHttpUsers users;
    std::vector<CHttpUserEntry> entries;
    ASSERT_EQ(ParseHttpUsers(USERS, "users", &entries), "");
    users.Set(entries);
    CHttpConfig config;
    config.users = &users;
    Start(config);
    // The order is part of the test. The second admin request may use what the first one proved,
    // and the wrong password after it must still be refused. The spaces in " 401 " match the code
    // that curl appends.
    const std::pair<std::string, const char*> cases[] = {
        {"", " 401 "},
        {"-u viewer:ro-secret", "hello viewer ro 200"},
        {"-u admin:rw-secret", "hello admin rw 200"},
        {"-u admin:rw-secret", "hello admin rw 200"},  // again, from what was checked
        {"-u admin:ro-secret", " 401 "},
        {"-u nobody:rw-secret", " 401 "},
    };
    for (const auto& c : cases) {
        const ChildResult r = Curl(c.first + " " + Url("http", "/"));
        EXPECT_TRUE(Contains(r.out, c.second)) << c.first << ": " << r.out;
    }
    // -i adds the response headers to the output. This header is what makes a browser ask for a
    // password.
    const ChildResult asked = Run("curl -s -i " + Url("http", "/"));
    EXPECT_TRUE(Contains(asked.out, "WWW-Authenticate: Basic realm=\"tqser\"")) << asked.out;
    // A WebSocket knows its user too, and a read-only one's bytes go nowhere.
    const ChildResult ro = WsClient(Url("ws", "/ws/echo") + " - --auth viewer:ro-secret");
    EXPECT_TRUE(Contains(ro.out, "first {\"user\":\"viewer\",\"access\":\"ro\"}")) << ro.out;
    EXPECT_TRUE(Contains(ro.out, "text hello")) << ro.out;
    // The client sends binary between these two texts. With a read-only user no "binary" line
    // stands between them, whereas the read-write test expects "binary 00ff10" there.
    EXPECT_TRUE(Contains(ro.out, "text hello\ntext after\n")) << ro.out;
    const ChildResult none = WsClient(Url("ws", "/ws/echo") + " -");
    EXPECT_TRUE(Contains(none.out, "status 401")) << none.out;
}

TEST_F(HttpServerTest, WebSocketEchoAndItsCloses)
{
    CHttpConfig config;
    // Large enough for the client's ordinary messages and well under the 5000 given with --big.
    config.maxMessage = 1000;
    Start(config);
    const std::string origin = "http://127.0.0.1:" + std::to_string(m_port);
    const ChildResult r = WsClient(Url("ws", "/ws/echo") + " " + origin);
    EXPECT_EQ(r.status, 0) << r.out;
    // One string for the whole exchange, so the replies must also come in this order. The user is
    // empty and read-write because a loopback server without a users file lets everyone in.
    EXPECT_TRUE(Contains(r.out, "first {\"user\":\"\",\"access\":\"rw\"}\n"
                                "text hello\n"
                                "binary 00ff10\n"
                                "text after\n"
                                "joined Hello\n"
                                "pong are you there\n"
                                "closed"))
        << r.out;
    // Over the bound: the server closes with 1009.
    const ChildResult big = WsClient(Url("ws", "/ws/echo") + " " + origin + " --big 5000");
    EXPECT_TRUE(Contains(big.out, "close 1009")) << big.out;
    // The server may notice a closed connection only after the client's process has ended, so it
    // gets up to 20 turns of 50 ms. Two closes are due, one for each client.
    for (int i = 0; i < 20 && m_site.closed.size() < 2; ++i)
        Turn(50);
    EXPECT_EQ(m_site.closed.size(), 2u);
    EXPECT_TRUE(m_site.open.empty());
}

TEST_F(HttpServerTest, RefusesAnotherSitesWebSocketAndAnUnknownOne)
{
    Start();
    const std::string port = std::to_string(m_port);
    // Three origins differ from the server's own in one part each: the host, the port, the scheme.
    // The last case has the right origin but a path that OpenSocket refuses, so it gets 404 and
    // not 403.
    const std::pair<std::string, const char*> cases[] = {
        {Url("ws", "/ws/echo") + " http://evil.example", "status 403"},
        {Url("ws", "/ws/echo") + " http://127.0.0.1:" + std::to_string(m_port + 1), "status 403"},
        {Url("ws", "/ws/echo") + " https://127.0.0.1:" + port, "status 403"},
        {Url("ws", "/ws/console/nope") + " http://127.0.0.1:" + port, "status 404"},
    };
    for (const auto& c : cases) {
        const ChildResult r = WsClient(c.first);
        EXPECT_TRUE(Contains(r.out, c.second)) << c.first << ": " << r.out;
    }
    EXPECT_TRUE(m_site.closed.empty()) << "no refused socket was opened";
}

// A client that connects and says nothing, or half a request, holds up no
// other; the loop never waits for one.
TEST_F(HttpServerTest, ASilentClientDelaysNoOther)
{
    Start();
    const int silent = Connect(m_port);
    const int half = Connect(m_port);
    ASSERT_GE(silent, 0);
    ASSERT_GE(half, 0);
    // These 25 bytes are two whole header lines without the blank line that ends a request, so the
    // server has to go on waiting for the rest.
    ASSERT_EQ(send(half, "GET / HTTP/1.1\r\nHost: x\r\n", 25, MSG_NOSIGNAL), 25);
    // Gives the server a turn with both connections before curl comes, so that they are ahead of
    // it.
    Turn(0);
    const Stopwatch clock;
    const ChildResult r = Curl(Url("http", "/"));
    EXPECT_TRUE(Contains(r.out, "hello  rw 200")) << r.out;
    // Well below curl's own limit of 10 s, so an answer that came only after a wait for the silent
    // clients would fail.
    EXPECT_LT(clock.Ms(), 3000);
    EXPECT_GE(m_server.TimeoutMs(), 0) << "open connections have a time";
    close(silent);
    close(half);
}

// A browser that stops reading: its queue stays within the bound, and it
// is dropped.
TEST_F(HttpServerTest, ABrowserThatStopsReadingIsDropped)
{
    CHttpConfig config;
    // Room for at most eight of the 8192-byte chunks sent below.
    config.maxQueue = 64 * 1024;
    Start(config);
    const int fd = Connect(m_port, 4096);
    ASSERT_GE(fd, 0);
    // With a small receive buffer the kernel soon stops taking data for this client, and the rest
    // piles up in the server's queue.
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The handshake is written by hand because the client must stop reading right after it. It
    // names no Origin, and the socket is expected to open all the same.
    const std::string hello = "GET /ws/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    for (int i = 0; i < 50 && m_site.open.empty(); ++i)
        Turn(20);
    ASSERT_EQ(m_site.open.size(), 1u);
    // Copied now, because the drop takes the id out of the set.
    const CWebSocketId id = *m_site.open.begin();
    const std::string chunk(8192, 'x');
    int sent = 0;
    // Send returning false is how the drop shows. The 10000 chunks, about 80 MB, are only a stop
    // for a server that would never drop the client. Each turn lets the server write what the
    // socket still takes.
    for (; sent < 10000 && m_server.Send(id, chunk, true); ++sent) {
        EXPECT_LE(m_server.Queued(id), config.maxQueue);
        Turn(0);
    }
    EXPECT_LT(sent, 10000) << "the browser that reads nothing is dropped";
    // The site may be told of the close in a later turn than the Send that failed.
    for (int i = 0; i < 20 && m_site.closed.empty(); ++i)
        Turn(20);
    EXPECT_EQ(m_site.closed.size(), 1u);
    EXPECT_FALSE(m_server.Send(id, "late", false));
    close(fd);
}

TEST_F(HttpServerTest, TlsWithAClientCertificate)
{
    Certificates certs;
    if (!certs.Ok())
        GTEST_SKIP() << "openssl cannot make the test's certificates here";
    std::string error;
    std::unique_ptr<CTlsContext> tls(
        CTlsContext::Make(true, certs.Path("server.crt"), certs.Path("server.key"), certs.Path("ca.crt"), &error));
    if (!tls)
        GTEST_SKIP() << error;
    // A TLS context and client certificates, but no users file: the certificate alone says who
    // asks.
    CHttpConfig config;
    config.tls = tls.get();
    config.clientCertificates = true;
    Start(config);
    // Makes curl accept the server's certificate through the test's CA, so a failure below is
    // about the client's side.
    const std::string ca = " --cacert " + certs.Path("ca.crt");
    const ChildResult ok = Curl(ca + " --cert " + certs.Path("client.crt") + " --key " + certs.Path("client.key") + " " +
                                Url("https", "/"));
    EXPECT_TRUE(Contains(ok.out, "hello /CN=plc-client rw 200")) << ok.out;
    const ChildResult none = Curl(ca + " " + Url("https", "/"));
    // Only the missing page is checked: the refusal may come from the TLS handshake or as an HTTP
    // status.
    EXPECT_FALSE(Contains(none.out, "hello")) << none.out;
    const ChildResult stranger = Curl(ca + " --cert " + certs.Path("stranger.crt") + " --key " +
                                      certs.Path("stranger.key") + " " + Url("https", "/"));
    EXPECT_FALSE(Contains(stranger.out, "hello")) << stranger.out;
    // The origin must say https here, since the server compares it with its own scheme.
    const ChildResult ws = WsClient(Url("wss", "/ws/echo") + " https://127.0.0.1:" + std::to_string(m_port) +
                                    " --ca " + certs.Path("ca.crt") + " --cert " + certs.Path("client.crt") + " " +
                                    certs.Path("client.key"));
    EXPECT_TRUE(Contains(ws.out, "first {\"user\":\"/CN=plc-client\",\"access\":\"rw\"}\ntext hello\nbinary 00ff10\n"))
        << ws.out;
    EXPECT_TRUE(Contains(ws.out, "closed")) << ws.out;
}

TEST(HttpListen, HostAndPortAsGiven)
{
    const std::pair<const char*, const char*> cases[] = {
        {"8080", "127.0.0.1:8080"}, {"0.0.0.0:80", "0.0.0.0:80"}, {"[::1]:8443", "[::1]:8443"},
        {"::1:8443", "error: put the IPv6 address of --http in brackets"}, {"8080x", "error: port '8080x'"},
        {"127.0.0.1:0", "error: port '0'"}, {"[::1]8080", "error: give --http as [IPV6]:PORT"},
    };
    for (const auto& c : cases) {
        std::vector<CEndpoint> endpoints;
        std::string error;
        const int rc = HttpListenEndpoints(c.first, &endpoints, &error);
        // Result and error are folded into one string so that one column can hold either. Anything
        // but exactly one endpoint counts as an error.
        const std::string got = rc == 0 && endpoints.size() == 1 ? EndpointName(endpoints[0].addr) : "error: " + error;
        EXPECT_EQ(got.compare(0, std::strlen(c.second), c.second), 0) << c.first << ": " << got;
    }
}

TEST_F(HttpServerTest, BeyondLoopbackWithoutTlsItDoesNotListen)
{
    CHttpConfig config;
    CEndpoint any = Loopback();
    reinterpret_cast<sockaddr_in&>(any.addr).sin_addr.s_addr = htonl(INADDR_ANY);
    config.listen.push_back(any);
    std::string error;
    // The plan is refused with 2 and the reason the access rule gives, and Port(0) being -1 shows
    // that no listener was left behind.
    EXPECT_EQ(m_server.Start(config, &error), 2);
    EXPECT_TRUE(Contains(error, "needs TLS")) << error;
    EXPECT_EQ(m_server.Port(0), -1);
}

}  // namespace
