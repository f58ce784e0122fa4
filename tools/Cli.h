#ifndef TQSER_TOOL_CLI_H
#define TQSER_TOOL_CLI_H

#include <map>
#include <initializer_list>
#include <string>
#include <vector>

#include "LineTermios.h"

// Command-line parsing shared by the subcommands. Every error text names the
// argument that caused it.
struct OptionDef {
    const char* name;  // with its dashes, e.g. "--timeout"
    bool takesValue;
    const char* alias = nullptr;  // a short form, e.g. "-b": "-b 9600", "-b9600"
};

struct ParsedArgs {
    std::map<std::string, std::string> values;  // option name -> value ("" for flags)
    std::vector<std::string> positional;
    bool help = false;

    bool Has(const std::string& name) const { return values.count(name) != 0; }
};

// Accepts "--opt value", "--opt=value", a short alias, "-h"/"--help" and
// "--" to end options; an option is kept under its long name.
bool ParseArgs(const std::vector<std::string>& args, const std::vector<OptionDef>& options, ParsedArgs* out,
               std::string* error);

// A type identifier: a number (decimal, or hex with 0x; up to 32 bits, taken
// as the int the manager receives) or a class name: com, com485, comusb, net,
// usb, dio.
bool ParseType(const std::string& text, int* type);

// A whole decimal number within [lo, hi].
bool ParseNumber(const std::string& text, long lo, long hi, long* value);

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
