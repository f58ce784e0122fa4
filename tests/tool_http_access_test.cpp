// Who may use the web side: the listen plans refused, the Origin a
// WebSocket must come from, the users file, and each request's verdict.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

#include "http/HttpAccess.h"
#include "http/WebSocket.h"

namespace {

// Made with mkpasswd: yescrypt of "ro-secret", sha512 of "rw-secret".
const char* const USERS =
    "# web users\n"
    "\n"
    "viewer:$y$j9T$3pSnzmUSn01ziAlPASezB1$bUGJ5Tao.aXNV5sbz6ltxX2KjYJiL0SUv9/YDM21WN1:ro\n"
    "admin:$6$wFAzZaushnl2eBmf$aEICNVP8jF2raM0zEqGE/g68/HVGlDJYYdu.oy2y7irpk1WC43lQZYYsMeW1dUUVFI.JtSfnAOJJ6YNzV2jgp1:rw\r\n";

// HttpAccessRefusal gives the reason a listen plan is refused, or an empty string when it may be
// served. In this table a loopback address is served under each mix of flags tried, while any
// other needs TLS and, on top of it, a client CA or a users file.
TEST(HttpAccessRule, RefusesWhatWouldOpenTheLinesToTheNetwork)
{
    struct Case {
        bool loopback, tls, ca, users;
        const char* refusal;  // a word of the reason, "" served
    };
    // Beyond loopback the reason depends on what is missing. A users file without TLS is refused
    // because passwords would travel in clear, the same plan with a CA added gets the general TLS
    // reason, and TLS alone is refused for want of a way to tell who asks.
    const Case cases[] = {
        {true, false, false, false, ""},
        {true, true, false, false, ""},
        {true, false, false, true, ""},
        {false, false, false, false, "needs TLS"},
        {false, false, true, true, "needs TLS"},
        {false, false, false, true, "in clear"},
        {false, true, false, false, "--tls-ca"},
        {false, true, true, false, ""},
        {false, true, false, true, ""},
        {false, true, true, true, ""},
    };
    for (const Case& c : cases) {
        const std::string why = HttpAccessRefusal(c.loopback, c.tls, c.ca, c.users);
        // The flags print as four digits in the order of the fields, so a failure that starts with
        // "0101" is the plan beyond loopback with TLS, no CA and a users file.
        const std::string label = std::to_string(c.loopback) + std::to_string(c.tls) + std::to_string(c.ca) +
                                  std::to_string(c.users) + ": " + why;
        // A served plan needs its own check: find("") matches at position 0 of any string, so an
        // unexpected reason would pass unnoticed.
        if (*c.refusal == '\0')
            EXPECT_EQ(why, "") << label;
        else
            EXPECT_NE(why.find(c.refusal), std::string::npos) << label;
    }
}

TEST(HttpAccessRule, LoopbackAddresses)
{
    const std::pair<const char*, bool> cases[] = {{"127.0.0.1", true},  {"127.200.0.9", true}, {"128.0.0.1", false},
                                                  {"0.0.0.0", false},    {"::1", true},         {"::", false},
                                                  {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", false},
                                                  {"fe80::1", false}};
    for (const auto& c : cases) {
        sockaddr_storage a{};
        // inet_pton returns 1 only for text of the family asked for, so "::1" fails the first try
        // and is parsed by the second. The family is set only after a parse that worked, since
        // LoopbackAddress has nothing else to tell the two layouts apart.
        if (inet_pton(AF_INET, c.first, &reinterpret_cast<sockaddr_in&>(a).sin_addr) == 1)
            a.ss_family = AF_INET;
        else if (inet_pton(AF_INET6, c.first, &reinterpret_cast<sockaddr_in6&>(a).sin6_addr) == 1)
            a.ss_family = AF_INET6;
        EXPECT_EQ(LoopbackAddress(a), c.second) << c.first;
    }
}

TEST(HttpOrigin, OnlyTheServersOwnAsTheHostHeaderNamesIt)
{
    struct Case {
        const char* origin;
        const char* host;
        bool tls;
        bool same;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080", "127.0.0.1:8080", false, true},
        {"HTTP://LocalHost:8080", "localhost:8080", false, true},
        {"https://plc.example:8443", "plc.example:8443", true, true},
        {"http://[::1]:8080", "[::1]:8080", false, true},
        {"http://plc.example", "plc.example", false, true},
        {"http://plc.example:8443", "plc.example:8443", true, false},  // the scheme counts
        {"https://plc.example:8080", "plc.example:8080", false, false},
        {"http://127.0.0.1:8081", "127.0.0.1:8080", false, false},
        {"http://evil.example", "127.0.0.1:8080", false, false},
        {"http://127.0.0.1:8080.evil.example", "127.0.0.1:8080", false, false},
        {"http://127.0.0.1:8080/", "127.0.0.1:8080", false, false},
        {"null", "127.0.0.1:8080", false, false},
        {"http://", "", false, false},
        {"", "", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SameOrigin(c.origin, c.host, c.tls), c.same) << c.origin << " for " << c.host;
}

// The comment and the blank line at the top of USERS give no entry, so the two users land at index
// 0 and 1, in the order of the file.
TEST(HttpUsersFile, ReadsNamesHashesAndAccess)
{
    std::vector<CHttpUserEntry> users;
    ASSERT_EQ(ParseHttpUsers(USERS, "users", &users), "");
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].name, "viewer");
    EXPECT_FALSE(users[0].rw);
    EXPECT_EQ(users[1].name, "admin");
    EXPECT_EQ(users[1].hash.substr(0, 3), "$6$");
    EXPECT_TRUE(users[1].rw) << "a CR LF line end is no part of the access";
}

// The second argument is only the name that messages start with. Lines count from 1 and comments
// are counted too, so the fault after the "#" line is reported at users:2.
TEST(HttpUsersFile, NamesTheLineOfWhatIsWrong)
{
    const std::pair<const char*, const char*> cases[] = {
        {"a:$6$x$y\n", "users:1: give a user as NAME:HASH:ro"},
        {"#\nalice:$6$x$y:admin\n", "users:2: the access of 'alice' is 'admin'"},
        {":$6$x$y:rw\n", "users:1: the name '' is empty"},
        {"al ice:$6$x$y:rw\n", "users:1: the name 'al ice'"},
        {"alice:secret:rw\n", "users:1: the hash of 'alice' is not one mkpasswd writes"},
        {"alice:$6$x$y:rw\nalice:$6$x$z:ro\n", "users:2: the name 'alice' is there twice"},
    };
    for (const auto& c : cases) {
        std::vector<CHttpUserEntry> users;
        const std::string error = ParseHttpUsers(c.first, "users", &users);
        // Only the start of the message is compared, so what follows the quoted words may change
        // freely. An empty error, meaning the text was accepted, fails here as well.
        EXPECT_EQ(error.compare(0, std::string(c.second).size(), c.second), 0) << error;
    }
}

// Authorize is tried against a real user table with real hashes, so these tests depend on what the
// system's crypt can do.
class HttpAuthorize : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        // A trial hash shows whether crypt works here at all. Without it every password would be
        // refused and the cases below would fail for a reason that is not theirs.
        if (CryptHash("x", "$6$saltsalt$", &error).empty())
            GTEST_SKIP() << error;
        std::vector<CHttpUserEntry> entries;
        ASSERT_EQ(ParseHttpUsers(USERS, "users", &entries), "");
        m_users.Set(entries);
    }
    // The header value a client sends: the scheme, a space and the base64 of NAME:PASSWORD.
    static std::string Basic(const std::string& pair) { return "Basic " + ToBase64(pair); }
    CHttpUsers m_users;
};

TEST_F(HttpAuthorize, RequestsByPasswordCertificateOrLoopback)
{
    struct Case {
        const char* what;
        CHttpPeer peer;
        std::string authorization;
        bool usersFile;
        bool loopbackServer;
        int status;
        const char* name;
        bool rw;
    };
    // The peers are given by position: whether the connection is TLS, whether it comes from
    // loopback, and the subject of a client certificate, empty when there is none.
    const CHttpPeer local{false, true, ""};
    const CHttpPeer tls{true, false, ""};
    const CHttpPeer plain{false, false, ""};
    const CHttpPeer cert{true, false, "/CN=plc-client"};
    // Status 0 lets the request in, 401 asks for a password, and 403 refuses where a password
    // would not help: the right one sent in clear from beyond loopback still gets 403.
    // "admin:rw-secret:" is user admin with the password "rw-secret:", which does not match.
    const Case cases[] = {
        {"loopback, no users file", local, "", false, true, 0, "", true},
        {"loopback, a stray password ignored", local, Basic("admin:wrong"), false, true, 0, "", true},
        {"yescrypt, read-only", tls, Basic("viewer:ro-secret"), true, false, 0, "viewer", false},
        {"sha512, read-write", tls, Basic("admin:rw-secret"), true, false, 0, "admin", true},
        {"scheme in lower case", tls, "basic " + ToBase64("admin:rw-secret"), true, false, 0, "admin", true},
        {"loopback with users", local, Basic("viewer:ro-secret"), true, true, 0, "viewer", false},
        {"a colon in the password", tls, Basic("admin:rw-secret:"), true, false, 401, "", false},
        {"wrong password", tls, Basic("admin:ro-secret"), true, false, 401, "", false},
        {"unknown name", tls, Basic("root:rw-secret"), true, false, 401, "", false},
        {"no header", tls, "", true, false, 401, "", false},
        {"another scheme", tls, "Bearer abc", true, false, 401, "", false},
        {"not base64", tls, "Basic !!!!", true, false, 401, "", false},
        {"no colon", tls, Basic("admin"), true, false, 401, "", false},
        {"password in clear beyond loopback", plain, Basic("admin:rw-secret"), true, false, 403, "", false},
        {"a certificate is read-write", cert, "", true, false, 0, "/CN=plc-client", true},
        {"a certificate without users file", cert, "", false, false, 0, "/CN=plc-client", true},
        {"TLS without certificate nor users", tls, "", false, false, 403, "", false},
    };
    for (const Case& c : cases) {
        // A null table stands for a server run without a users file, which is not the same as an
        // empty one.
        const CHttpVerdict v = Authorize(c.peer, c.authorization, c.usersFile ? &m_users : nullptr, c.loopbackServer);
        EXPECT_EQ(v.status, c.status) << c.what << ": " << v.why;
        // A refused request has no user to speak of, so name and access are compared only when it
        // was let in.
        if (c.status == 0) {
            EXPECT_EQ(v.user.name, c.name) << c.what;
            EXPECT_EQ(v.user.rw, c.rw) << c.what;
        }
    }
}

}  // namespace
