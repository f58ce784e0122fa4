#ifndef TQSER_TOOL_SERVEWEB_H
#define TQSER_TOOL_SERVEWEB_H

#include <memory>
#include <string>

#include "base/Args.h"
#include "http/HttpAccess.h"
#include "serve/ServeSite.h"
#include "serve/SiteLine.h"
#include "tls/TlsStream.h"

// --http and the files its web side reads.
struct WebPlan {
    std::string http;
    std::string cert;
    std::string key;
    std::string ca;
    std::string users;
};

// The web side's options from `parsed` (its TLS files are --tls-cert,
// --tls-key and --tls-ca): "" or what is wrong. Without --http, `*plan`
// stays empty.
std::string ReadWebPlan(const ParsedArgs& parsed, WebPlan* plan);

// A web side started from its plan for the lines `lines` gives; its files
// are read again at a reload.
class CServeWeb {
public:
    explicit CServeWeb(const ISiteLines& lines) : m_site(lines) {}

    // Listens, loads its library, reads its files: EXIT_OK, or the status
    // and `*error`.
    int Start(const WebPlan& plan, std::string* error);
    // The files read again (one that does not read keeps those before,
    // said by `command`); every open page hears of the reload.
    void Reload(const char* command);
    CServeSite& Site() { return m_site; }
    const CServeSite& Site() const { return m_site; }

private:
    struct CFiles {
        std::unique_ptr<CTlsContext> tls;
        std::unique_ptr<CHttpUsers> users;
    };
    int ReadFiles(CFiles* files, std::string* error) const;

    WebPlan m_plan;
    CFiles m_files;
    CServeSite m_site;
};

#endif
