/*
 * Checks the web side's options, then starts its server with the TLS context and user list they
 * name, and can swap both while it runs. CServeWeb owns these objects and hands the server plain
 * pointers, so they must stay alive as long as the server may use them.
 */
#include "serve/ServeWeb.h"

#include <utility>

#include "base/Report.h"

std::string ReadWebPlan(const ParsedArgs& parsed, WebPlan* plan)
{
    const auto value = [&](const char* name) { return parsed.Has(name) ? parsed.values.at(name) : std::string(); };
    // Without --http a users file is refused, while the TLS options are not looked at here.
    if (!parsed.Has("--http"))
        return value("--http-users").empty() ? "" : "--http-users is for --http; give --http [HOST:]PORT";
    plan->http = value("--http");
    plan->cert = value("--tls-cert");
    plan->key = value("--tls-key");
    plan->ca = value("--tls-ca");
    plan->users = value("--http-users");
    // A certificate without its key fails, as does a CA alone; all three empty means no TLS.
    if (plan->cert.empty() != plan->key.empty() || (!plan->ca.empty() && plan->cert.empty()))
        return "--http's TLS needs both --tls-cert and --tls-key (and --tls-ca only with them)";
    return "";
}

int CServeWeb::ReadFiles(CFiles* files, std::string* error) const
{
    if (!m_plan.cert.empty()) {
        files->tls.reset(CTlsContext::Make(true, m_plan.cert, m_plan.key, m_plan.ca, error));
        if (!files->tls)
            return EXIT_FAILED;
    }
    if (!m_plan.users.empty()) {
        files->users.reset(new CHttpUsers());
        const int status = files->users->Load(m_plan.users, error);
        if (status != EXIT_OK)
            return status;
    }
    return EXIT_OK;
}

int CServeWeb::Start(const WebPlan& plan, std::string* error)
{
    // Kept first, as ReadFiles takes its paths from here, now and at each reload.
    m_plan = plan;
    CHttpConfig config;
    int status = HttpListenEndpoints(plan.http, &config.listen, error);
    if (status == EXIT_OK)
        status = ReadFiles(&m_files, error);
    if (status != EXIT_OK)
        return status;
    config.tls = m_files.tls.get();
    config.clientCertificates = !plan.ca.empty();
    config.users = m_files.users.get();
    return m_site.Start(std::move(config), error);
}

void CServeWeb::Reload(const char* command)
{
    // Read into a separate set, so a failure halfway leaves the current files untouched.
    CFiles next;
    std::string error;
    if (ReadFiles(&next, &error) != EXIT_OK) {
        Say(command, "--http: " + error + "; the web side keeps the files it had");
        return;
    }
    // The server gets the new pointers before the move below frees the old objects; the other
    // order would leave it with dangling ones.
    m_site.Server().SetTls(next.tls.get());
    m_site.Server().SetUsers(next.users.get());
    // Connected browsers' sessions hold the old context until they end.
    m_files = std::move(next);
    m_site.LinesChanged();
}
