/*
 * Opens the HTTP library at run time and resolves its calls by name into one static table. The
 * first call of MhdApi settles the outcome for the process: later ones return the same table or
 * repeat the stored error, without another attempt.
 */
#include "http/MhdApi.h"

#include <dlfcn.h>

#include "base/LibraryCall.h"

namespace {

// Debian 10 to 12 (and later) ship this soname.
const char* const LIBRARY = "libmicrohttpd.so.12";

bool Load(void* lib, CMhdApi* api)
{
    bool ok = true;
// The lookup stands before "&& ok", so the remaining names are still tried after one is missing.
#define TAKE(name) ok = TakeLibraryCall(lib, #name, &api->name) && ok
    TAKE(MHD_start_daemon);
    TAKE(MHD_stop_daemon);
    TAKE(MHD_add_connection);
    TAKE(MHD_run);
    TAKE(MHD_get_timeout);
    TAKE(MHD_get_daemon_info);
    TAKE(MHD_get_connection_info);
    TAKE(MHD_lookup_connection_value);
    TAKE(MHD_create_response_from_buffer);
    TAKE(MHD_create_response_for_upgrade);
    TAKE(MHD_add_response_header);
    TAKE(MHD_queue_response);
    TAKE(MHD_destroy_response);
    TAKE(MHD_upgrade_action);
#undef TAKE
    return ok;
}

}  // namespace

const CMhdApi* MhdApi(std::string* error)
{
    static CMhdApi api;
    static int state = 0;  // 0 not tried, 1 loaded, -1 missing
    static std::string why;
    if (state == 0) {
        state = -1;
        void* lib = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (lib != nullptr && Load(lib, &api))
            state = 1;
        why = std::string("the web side needs the HTTP library (the package libmicrohttpd12): ") + LIBRARY +
              (lib != nullptr ? " lacks a call the tool makes" : " is not installed");
        // After a success the library stays open, because the table points into it.
        if (lib != nullptr && state < 0)
            dlclose(lib);
    }
    if (state < 0) {
        *error = why;
        return nullptr;
    }
    return &api;
}
