#ifndef TQSER_TOOL_HTTPSITE_H
#define TQSER_TOOL_HTTPSITE_H

#include <string>

#include "http/HttpAccess.h"

// What the web side serves: the routes are the site's (serve implements
// them); the server speaks HTTP and WebSocket, and says who asks.

using CWebSocketId = unsigned long long;

struct CHttpReply {
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    bool cache = false;  // a fixed file the browser may keep; else no-store

    static CHttpReply Of(std::string type, std::string body)
    {
        CHttpReply r;
        r.type = std::move(type);
        r.body = std::move(body);
        return r;
    }
    static CHttpReply NotFound() { return Status(404, "not found\n"); }
    static CHttpReply Status(int status, std::string text)
    {
        CHttpReply r;
        r.status = status;
        r.body = std::move(text);
        return r;
    }
};

class IHttpSite {
public:
    virtual ~IHttpSite() = default;
    // GET (or HEAD) of `path`: percent-decoded by the library, without the query.
    virtual CHttpReply Get(const std::string& path, const CHttpUser& user) = 0;
    // A WebSocket asked for at `path`: false refuses it (404). After true,
    // SocketClosed(id) comes once, whatever happens; Send may be called at
    // once, the frames wait for the upgrade.
    virtual bool OpenSocket(const std::string& path, const CHttpUser& user, CWebSocketId id) = 0;
    virtual void SocketMessage(CWebSocketId id, const std::string& bytes, bool binary) = 0;
    virtual void SocketClosed(CWebSocketId id) = 0;
};

// The page's files, a fixed table: nothing of a request becomes a path.
struct CHttpAsset {
    const char* name;  // as in /assets/<name>
    const char* type;
};
// The asset of that name, null for any other.
const CHttpAsset* FindHttpAsset(const std::string& name);
// Where the page's files are: $TQSER_WEB_DIR, else the installed
// <datadir>/tqser/web relative to the tool.
std::string HttpWebDir();
// GET /assets/<name>: the file of the table from HttpWebDir(), or 404.
CHttpReply HttpAssetReply(const std::string& name);

#endif
