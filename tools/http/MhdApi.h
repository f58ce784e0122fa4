#ifndef TQSER_TOOL_MHDAPI_H
#define TQSER_TOOL_MHDAPI_H

#include <cstddef>
#include <string>
#include <sys/socket.h>

// The HTTP library, loaded at the first use of the web side, as the TLS
// library is: the armhf tool starts on a board without it. Its handles are
// opaque and its soname has held since Debian 10, so a table of the calls
// the tool makes, with the header's constants, is all it takes.
struct MHD_Daemon;
struct MHD_Connection;
struct MHD_Response;
struct MHD_UpgradeResponseHandle;

using MhdAccessFn = int (*)(void* cls, MHD_Connection* connection, const char* url, const char* method,
                            const char* version, const char* uploadData, std::size_t* uploadSize, void** state);
using MhdCompletedFn = void (*)(void* cls, MHD_Connection* connection, void** state, int why);
using MhdUpgradeFn = void (*)(void* cls, MHD_Connection* connection, void* state, const char* extraIn,
                              std::size_t extraInSize, int sock, MHD_UpgradeResponseHandle* urh);

struct CMhdApi {
    // Variadic: options as (MHD_OPTION_*, value...) pairs, MHD_OPTION_END last.
    MHD_Daemon* (*MHD_start_daemon)(unsigned int flags, unsigned short port, void* acceptPolicy, void* acceptCls,
                                    MhdAccessFn handler, void* handlerCls, ...);
    void (*MHD_stop_daemon)(MHD_Daemon*);
    int (*MHD_add_connection)(MHD_Daemon*, int fd, const sockaddr* addr, socklen_t len);
    int (*MHD_run)(MHD_Daemon*);
    int (*MHD_get_timeout)(MHD_Daemon*, unsigned long long* ms);
    const void* (*MHD_get_daemon_info)(MHD_Daemon*, int what, ...);
    const void* (*MHD_get_connection_info)(MHD_Connection*, int what, ...);
    const char* (*MHD_lookup_connection_value)(MHD_Connection*, int kind, const char* key);
    MHD_Response* (*MHD_create_response_from_buffer)(std::size_t size, void* data, int mode);
    MHD_Response* (*MHD_create_response_for_upgrade)(MhdUpgradeFn handler, void* cls);
    int (*MHD_add_response_header)(MHD_Response*, const char* name, const char* value);
    int (*MHD_queue_response)(MHD_Connection*, unsigned int status, MHD_Response*);
    void (*MHD_destroy_response)(MHD_Response*);
    int (*MHD_upgrade_action)(MHD_UpgradeResponseHandle*, int action, ...);
};

// The library's calls, loaded once; null and `*error` (what to install)
// when it is not there.
const CMhdApi* MhdApi(std::string* error);

// The header's constants the tool uses (stable since the library's 0.9.5x).
enum : int {
    MHD_YES_ = 1,
    MHD_USE_NO_LISTEN_SOCKET_ = 256,
    MHD_USE_EPOLL_ = 512,
    MHD_ALLOW_UPGRADE_ = 32768,
    MHD_OPTION_END_ = 0,
    MHD_OPTION_CONNECTION_MEMORY_LIMIT_ = 1,
    MHD_OPTION_CONNECTION_LIMIT_ = 2,
    MHD_OPTION_CONNECTION_TIMEOUT_ = 3,
    MHD_OPTION_NOTIFY_COMPLETED_ = 4,
    MHD_OPTION_NOTIFY_CONNECTION_ = 27,
    MHD_CONNECTION_NOTIFY_STARTED_ = 0,
    MHD_CONNECTION_NOTIFY_CLOSED_ = 1,
    MHD_HEADER_KIND_ = 1,
    MHD_RESPMEM_MUST_COPY_ = 2,
    MHD_UPGRADE_ACTION_CLOSE_ = 0,
    MHD_CONNECTION_INFO_CONNECTION_FD_ = 6,
    MHD_DAEMON_INFO_EPOLL_FD_ = 3,
};

#endif
