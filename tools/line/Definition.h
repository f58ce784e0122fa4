#ifndef TQSER_TOOL_DEFINITION_H
#define TQSER_TOOL_DEFINITION_H

#include <string>

#include "base/Args.h"
#include "line/LineTermios.h"

// The type a definition is requested with when none is given: SER_KIND_NET
// for a network-looking definition (an address, or a host name before the
// last ':'), else 0 (serial, by the definition).
int InferType(const std::string& def);

// A definition as the user gave it, checked before the module sees it.
struct CheckedDef {
    std::string def;      // what goes to the module
    int type = 0;         // the request type
    std::string path;     // the node's path as given, when it was named by one
    std::string settings; // the line settings that go with `path`
};

// The node that `path` leads to (links followed), as the definition
// NAME:SETTINGS of a node under /dev; false and `*error` when it leads
// nowhere or elsewhere.
bool ResolveNodePath(const std::string& path, const std::string& settings, std::string* def, std::string* error);

// Checks `text` for a request of `type` (inferred when `typeGiven` is
// false): network ports 1-65535, a host that is an IPv4 address or a host
// name (resolved: `out->def` holds its address), a serial
// node with its port digit, or a path to a node (resolved), with settings
// the line supports; a bare node name or a path becomes NODE:9600,N,8,1,
// "/dev/NODE:SETTINGS" becomes NODE:SETTINGS. Without `nodeRequired` a
// serial text passes as the module reads it.
// Returns the error, or "".
std::string CheckDefinition(const std::string& text, int type, bool typeGiven, CheckedDef* out,
                            bool nodeRequired = true);

// The options that every command opening a device takes, read from `parsed`.
struct DeviceArgs {
    CheckedDef def;
    bool lock = true;
    bool reconnect = false;
    bool hex = false;
    bool timestamp = false;
    std::string log;  // --log FILE, or empty
    bool logBoth = false;  // --log-both: both directions in it
    LineFlow flow = LineFlow::None;  // --flow, for a serial line
    bool lowerDtr = false;  // --lower-dtr: DTR off once the line is open
    bool lowerRts = false;
    bool noReset = false;   // --no-reset: the line is not put back as found
};

// Reads one definition and the shared options; an error text on failure.
std::string ReadDeviceArgs(ParsedArgs& parsed, DeviceArgs* out);

#endif
