#ifndef TQSER_TOOL_CLI_H
#define TQSER_TOOL_CLI_H

#include <map>
#include <string>
#include <vector>

// Command-line parsing shared by the subcommands. Every error text names the
// argument that caused it.
struct OptionDef {
    const char* name;  // with its dashes, e.g. "--timeout"
    bool takesValue;
};

struct ParsedArgs {
    std::map<std::string, std::string> values;  // option name -> value ("" for flags)
    std::vector<std::string> positional;
    bool help = false;

    bool Has(const std::string& name) const { return values.count(name) != 0; }
};

// Accepts "--opt value", "--opt=value", "-h"/"--help" and "--" to end options.
bool ParseArgs(const std::vector<std::string>& args, const std::vector<OptionDef>& options, ParsedArgs* out,
               std::string* error);

// A type identifier: a number (decimal, or hex with 0x; up to 32 bits, taken
// as the int the manager receives) or a class name: com, com485, comusb, net,
// usb, dio.
bool ParseType(const std::string& text, int* type);

// A whole decimal number within [lo, hi].
bool ParseNumber(const std::string& text, long lo, long hi, long* value);

// The type a definition is requested with when none is given: SER_KIND_NET
// for a network-looking definition, else 0 (serial, by the definition).
int InferType(const std::string& def);

#endif
