#ifndef TQSER_TOOL_ARGS_H
#define TQSER_TOOL_ARGS_H

#include <map>
#include <string>
#include <vector>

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

#endif
