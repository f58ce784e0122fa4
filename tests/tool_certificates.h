/*
 * Fills a temporary directory with keys and certificates by running the openssl command, and
 * removes it when the object goes. The constructor does all the work, so a test checks Ok first
 * and then uses Path with names such as ca.crt or server.key. Those paths hold only while the
 * object lives.
 */
#ifndef TQSER_TOOL_CERTIFICATES_H
#define TQSER_TOOL_CERTIFICATES_H

// Certificates that openssl makes at test time, for the tests of TLS.
#include <cstdlib>
#include <fstream>
#include <string>

#include "tool_run.h"

// A certificate authority, a server's certificate (localhost, 127.0.0.1),
// a client's of the same authority and a stranger's of another.
class Certificates {
public:
    Certificates() : m_dir(MakeTempDir("tls"))
    {
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        // The temporary stream closes at the end of this statement, so the text is written out
        // before openssl reads it for the server's certificate.
        std::ofstream(m_dir + "/san.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        // Both authorities come first because Signed needs their .crt and .key files; the first
        // failure skips the rest and leaves m_ok false.
        m_ok = Run("openssl req -x509" + ec + "-keyout ca.key -out ca.crt -days 2 -subj /CN=test-authority") &&
               Run("openssl req -x509" + ec + "-keyout other.key -out other.crt -days 2 -subj /CN=other-authority") &&
               Signed("server", "localhost", "ca", true) && Signed("client", "plc-client", "ca", false) &&
               Signed("stranger", "stranger", "other", false);
    }
    ~Certificates() { RemoveTree(m_dir); }
    bool Ok() const { return m_ok; }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

private:
    bool Run(const std::string& command) const
    {
        // The cd happens in the child shell, so relative file names land in m_dir and the test's
        // own working directory stays as it was.
        return std::system(("cd '" + m_dir + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
    }
    bool Signed(const std::string& name, const std::string& cn, const std::string& ca, bool server) const
    {
        return Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
                   ".key -out " + name + ".csr -subj /CN=" + cn) &&
               Run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".crt -CAkey " + ca + ".key -CAcreateserial -out " +
                   name + ".crt -days 2" + (server ? " -extfile san.ext" : ""));
    }

    std::string m_dir;
    bool m_ok = false;
};

#endif
