/*
 * Answers requests for the page's files from a fixed table: the requested name is only compared
 * with the table, and the path opened is built from the matching entry's own string. The directory
 * is looked up and the file read again for each request.
 */
#include "http/HttpSite.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Module.h"

#ifndef TQSER_WEB_RELDIR
#define TQSER_WEB_RELDIR "../share/tqser/web"
#endif

namespace {

const CHttpAsset ASSETS[] = {
    {"status.js", "text/javascript; charset=utf-8"}, {"console.js", "text/javascript; charset=utf-8"},
    {"style.css", "text/css; charset=utf-8"},        {"xterm.js", "text/javascript; charset=utf-8"},
    {"xterm.css", "text/css; charset=utf-8"},
};

}  // namespace

const CHttpAsset* FindHttpAsset(const std::string& name)
{
    for (const CHttpAsset& a : ASSETS)
        if (name == a.name)
            return &a;
    return nullptr;
}

std::string HttpWebDir()
{
    const char* env = std::getenv("TQSER_WEB_DIR");
    // A variable that is set but empty counts as unset.
    if (env != nullptr && *env != '\0')
        return env;
    return kit::ExeDir() + "/" + TQSER_WEB_RELDIR;
}

CHttpReply HttpAssetReply(const std::string& name)
{
    const CHttpAsset* asset = FindHttpAsset(name);
    if (asset == nullptr)
        return CHttpReply::NotFound();
    std::ifstream in(HttpWebDir() + "/" + asset->name, std::ios::binary);
    if (!in)
        return CHttpReply::NotFound();
    std::ostringstream body;
    body << in.rdbuf();
    CHttpReply r = CHttpReply::Of(asset->type, body.str());
    // Only a file that could be opened is marked for caching; both 404 replies keep the default,
    // false.
    r.cache = true;
    return r;
}
