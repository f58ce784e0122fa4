// The bridge over TLS against peers nobody here wrote: Python's TLS client
// and openssl's server, with certificates openssl makes for the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "PtyLine.h"
#include "Stopwatch.h"
#include "NetNamespace.h"
#include "tool_bridge.h"
#include "tool_certificates.h"

namespace {

const auto* const g_network = ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment);

struct PeerResult {
    int status = -1;
    std::string out;
};

// Python's TLS client: `input` sent, what came back.
PeerResult Peer(int port, const Certificates& certs, const std::string& input, const std::string& who)
{
    std::string command = "printf '%s' '" + input + "' | timeout 20 /usr/bin/python3 " TQSER_TLS_PEER " " +
                          std::to_string(port) + " '" + certs.Path("ca.crt") + "'";
    if (!who.empty())
        command += " '" + certs.Path(who + ".crt") + "' '" + certs.Path(who + ".key") + "'";
    PeerResult r;
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    char buf[4096];
    for (std::size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        r.out.append(buf, n);
    r.status = p != nullptr ? pclose(p) : -1;
    return r;
}

class ToolBridgeTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_certs = new Certificates(); }
    static void TearDownTestSuite() { delete s_certs; }
    void SetUp() override
    {
        if (!s_certs->Ok())
            GTEST_SKIP() << "openssl cannot make the test's certificates here";
        m_line = UpperLine();
        ASSERT_TRUE(m_line);
        // A machine without the library (an armhf root, a bare board): the
        // tool says what is missing, and only then.
        static std::string missing = "?";
        if (missing == "?") {
            const ToolResult r = RunTool({"bridge", m_line->Def("115200,N,8,1"), "--listen", std::to_string(FreePort()),
                                          "--tls-cert", s_certs->Path("server.crt"), "--tls-key",
                                          s_certs->Path("server.key")},
                                         "", 3000);
            const std::size_t at = r.err.find("TLS needs the OpenSSL library (the package libssl3)");
            missing = at == std::string::npos ? "" : r.err.substr(at);
        }
        if (!missing.empty())
            GTEST_SKIP() << missing;
    }
    void TearDown() override
    {
        if (m_bridge.Pid() > 0) {
            m_bridge.Signal(SIGTERM);
            EXPECT_EQ(m_bridge.Wait(10000), 0) << m_bridge.Err();
        }
    }
    bool Serve(int port, const std::vector<std::string>& more = {})
    {
        std::vector<std::string> args{"bridge",     m_line->Def("115200,N,8,1"), "--listen",
                                      std::to_string(port), "--tls-cert", s_certs->Path("server.crt"),
                                      "--tls-key",  s_certs->Path("server.key")};
        args.insert(args.end(), more.begin(), more.end());
        return m_bridge.Start(args) && m_bridge.WaitErr("at a time", 10000);
    }

    static Certificates* s_certs;
    std::unique_ptr<kit::EchoPeer> m_line;
    ToolProcess m_bridge;
};

Certificates* ToolBridgeTls::s_certs = nullptr;

// With --tls-ca, a client of that authority is served; one without a
// certificate, or with another authority's, is refused before any of its
// bytes reach the line, said with the reason and the subject.
TEST_F(ToolBridgeTls, ClientCertificatesAreVerified)
{
    const int port = FreePort();
    ASSERT_TRUE(Serve(port, {"--tls-ca", s_certs->Path("ca.crt"), "--clients", "2"})) << m_bridge.Err();
    const PeerResult ok = Peer(port, *s_certs, "hello", "client");
    EXPECT_EQ(ok.out, "HELLO");
    EXPECT_TRUE(m_bridge.WaitErr("speaks TLS (certificate /CN=plc-client)", 5000)) << m_bridge.Err();
    const std::string before = m_line->Received();
    const PeerResult none = Peer(port, *s_certs, "nocert", "");
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(m_bridge.WaitErr("refused:", 5000)) << m_bridge.Err();
    const PeerResult stranger = Peer(port, *s_certs, "stranger", "stranger");
    EXPECT_EQ(stranger.out, "");
    EXPECT_TRUE(m_bridge.WaitErr("(certificate /CN=stranger)", 5000)) << m_bridge.Err();
    EXPECT_EQ(m_line->Received(), before) << "no refused client's byte reached the line";
}

// A client that connects and says nothing holds up no other client; its
// handshake has a time.
TEST_F(ToolBridgeTls, SilentClientDelaysNoOther)
{
    const int port = FreePort();
    ASSERT_TRUE(Serve(port, {"--clients", "2"})) << m_bridge.Err();
    const int silent = Connect(port);
    ASSERT_GE(silent, 0);
    const Stopwatch clock;
    const PeerResult ok = Peer(port, *s_certs, "quick", "");
    EXPECT_EQ(ok.out, "QUICK");
    EXPECT_LT(clock.Ms(), 5000);
    close(silent);
}

// The certificate files are read at the start: one that cannot be read
// ends the bridge with status 1, naming it.
TEST_F(ToolBridgeTls, UnreadableCertificateIsNamed)
{
    const ToolResult r = RunTool({"bridge", m_line->Def("115200,N,8,1"), "--listen", std::to_string(FreePort()),
                                  "--tls-cert", s_certs->Path("missing.crt"), "--tls-key", s_certs->Path("server.key")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("missing.crt"), std::string::npos) << r.err;
}

// --connect --tls verifies the server against --tls-ca: openssl's server
// with the authority's certificate gets the line's bytes; one with another
// authority's gets none, and the bridge says why and dials again.
TEST_F(ToolBridgeTls, DialsOutAndVerifiesTheServer)
{
    for (const bool trusted : {true, false}) {
        PtyLine line;
        ASSERT_TRUE(line.Ok()) << line.Error();
        const int port = FreePort();
        const std::string cert = trusted ? "server" : "stranger";
        const std::string out = s_certs->Path("s_server-" + cert + ".out");
        // Its input stays open: at its end the server closes the connection.
        const std::string command = "sleep 20 | timeout 20 openssl s_server -quiet -accept " + std::to_string(port) +
                                    " -cert '" + s_certs->Path(cert + ".crt") + "' -key '" + s_certs->Path(cert + ".key") +
                                    "' >'" + out + "' 2>/dev/null & echo $!";
        FILE* p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        int pid = 0;
        ASSERT_EQ(std::fscanf(p, "%d", &pid), 1);
        pclose(p);
        ToolProcess bridge;
        ASSERT_TRUE(bridge.Start({"bridge", line.Def("115200,N,8,1"), "--connect", "localhost:" + std::to_string(port),
                                  "--tls", "--tls-ca", s_certs->Path("ca.crt")}));
        if (trusted) {
            std::string got;
            const Stopwatch clock;
            while (got.find("ping") == std::string::npos && clock.Ms() < 10000) {
                line.WriteMaster("ping");
                usleep(200000);
                std::ifstream in(out);
                got.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            }
            EXPECT_NE(got.find("ping"), std::string::npos) << bridge.Err();
        } else {
            EXPECT_TRUE(bridge.WaitErr("certificate verify failed", 10000)) << bridge.Err();
            EXPECT_TRUE(bridge.WaitErr("dialling again", 5000)) << bridge.Err();
            line.WriteMaster("secret");
            usleep(300000);
            std::ifstream in(out);
            const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(got.find("secret"), std::string::npos);
        }
        bridge.Signal(SIGTERM);
        EXPECT_EQ(bridge.Wait(10000), 0) << bridge.Err();
        kill(pid, SIGTERM);
    }
}

// serve reads a line's certificate and key again at SIGHUP: the clients
// after it get the new one; a file that does not read keeps the one before.
TEST_F(ToolBridgeTls, ServeReadsCertificatesAgainAtReload)
{
    const std::string dir = MakeTempDir("tls-serve");
    const auto copy = [&](const std::string& from, const std::string& to) {
        std::ifstream in(s_certs->Path(from), std::ios::binary);
        std::ofstream(dir + "/" + to, std::ios::binary) << in.rdbuf();
    };
    copy("server.crt", "line.crt");
    copy("server.key", "line.key");
    const int port = FreePort();
    std::ofstream(dir + "/tqser.conf") << m_line->Def("115200,N,8,1") << " --listen " << port << " --tls-cert "
                                       << dir << "/line.crt --tls-key " << dir << "/line.key\n";
    ToolProcess serve;
    ASSERT_TRUE(serve.Start({"serve", dir + "/tqser.conf", "--quiet"}));
    ASSERT_TRUE(serve.WaitErr("1 line from", 10000)) << serve.Err();
    EXPECT_EQ(Peer(port, *s_certs, "one", "").out, "ONE");
    // Another authority's certificate now: a client of the first refuses it.
    copy("stranger.crt", "line.crt");
    copy("stranger.key", "line.key");
    serve.Signal(SIGHUP);
    ASSERT_TRUE(serve.WaitErr("1 kept", 5000)) << serve.Err();
    EXPECT_EQ(Peer(port, *s_certs, "two", "").out, "");
    // A certificate that does not read: the line keeps the one it had.
    std::ofstream(dir + "/line.crt") << "not a certificate\n";
    serve.Signal(SIGHUP);
    EXPECT_TRUE(serve.WaitErr("keeps the certificates it had", 5000)) << serve.Err();
    EXPECT_NE(serve.Err().find("tqser.conf:1:"), std::string::npos) << serve.Err();
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(10000), 0) << serve.Err();
    RemoveTree(dir);
}

}  // namespace
