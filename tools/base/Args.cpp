/*
 * Turns the words of a command line into option values and positionals, checked against the
 * caller's table of options, and converts number and device type words. ParseArgs walks the words
 * once, storing each value under the option's main name whether the name or the alias was typed.
 * The functions report bad input by returning false; ParseArgs also fills in an error text, and
 * may by then have stored the words before the bad one.
 */
#include "base/Args.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "ISerBase.h"

namespace {

const OptionDef* FindOption(const std::vector<OptionDef>& options, const std::string& name)
{
    for (const OptionDef& option : options)
        if (name == option.name || (option.alias != nullptr && name == option.alias))
            return &option;
    return nullptr;
}

// "-b115200": a short alias with its value joined.
const OptionDef* FindJoinedAlias(const std::vector<OptionDef>& options, const std::string& arg)
{
    // The size test leaves a bare "-b" to FindOption, whose value is the next word. Only two
    // characters are compared, so an alias of another length never matches here.
    for (const OptionDef& option : options)
        if (option.alias != nullptr && option.takesValue && arg.size() > 2 && arg.compare(0, 2, option.alias) == 0)
            return &option;
    return nullptr;
}

// What users of other terminal programs type, and what to type here.
std::string ForeignHint(const std::string& name)
{
    static const struct {
        const char* typed;
        const char* here;
    } HINTS[] = {{"--baudrate", "-b RATE"},     {"--speed", "-b RATE"},       {"--noreset", "--no-reset"},
                 {"--nolock", "--no-lock"},     {"--imap", "--map"},          {"--omap", "--map"},
                 {"--local-echo", "--echo"},    {"-c", "--echo"},             {"--dtr", "--lower-dtr"},
                 {"--rts", "--lower-rts"},      {"--logfile", "--log FILE"},  {"-l", "--log FILE"},
                 {"--data", "-d 5..8"},         {"--stop", "-s 1|2"},         {"--flowcontrol", "-f n|h|x"}};
    for (const auto& hint : HINTS)
        if (name == hint.typed)
            return "; here it is " + std::string(hint.here);
    return "";
}

}  // namespace

bool ParseArgs(const std::vector<std::string>& args, const std::vector<OptionDef>& options, ParsedArgs* out,
               std::string* error)
{
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty word are positionals too, as is everything after "--".
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            out->positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Parsing goes on after a help request, so a later unknown option still makes the call
        // fail.
        if (arg == "-h" || arg == "--help") {
            out->help = true;
            continue;
        }
        const std::size_t eq = arg.find('=');
        // Without a '=', eq is npos and the name is the whole word.
        const std::string name = arg.substr(0, eq);
        const OptionDef* option = FindOption(options, name);
        // Tried only when the exact name is unknown: "-b115200" gives "115200", while "-b=9600"
        // was already found as "-b" and gives "9600".
        const OptionDef* joined = option == nullptr && arg[1] != '-' ? FindJoinedAlias(options, arg) : nullptr;
        if (joined != nullptr) {
            out->values[joined->name] = arg.substr(2);
            continue;
        }
        if (option == nullptr) {
            *error = "unknown option '" + arg + "'" + ForeignHint(name);
            return false;
        }
        if (!option->takesValue) {
            if (eq != std::string::npos) {
                *error = "option '" + name + "' takes no value";
                return false;
            }
            // A flag has no value; the key being present is what records it.
            out->values[option->name] = "";
        } else if (eq != std::string::npos) {
            out->values[option->name] = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            // The next word is taken whatever it looks like, even with a leading '-'. A repeated
            // option replaces its earlier value.
            out->values[option->name] = args[++i];
        } else {
            *error = "option '" + name + "' needs a value";
            return false;
        }
    }
    return true;
}

bool ParseNumber(const std::string& text, long lo, long hi, long* value)
{
    // strtol would skip leading blanks and accept a '+'; testing the first character refuses both.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-'))
        return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The whole text must be used up: "12x" stops at the 'x', and a lone "-" converts nothing and
    // leaves end on the '-'. On failure *value is untouched.
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *value = v;
    return true;
}

bool ParseType(const std::string& text, int* type)
{
    static const struct {
        const char* name;
        int code;
    } CLASSES[] = {{"com", SER_KIND_COM}, {"com485", SER_KIND_COM485}, {"comusb", SER_KIND_COMUSB},
                   {"net", SER_KIND_NET}, {"usb", SER_KIND_USB},       {"dio", SER_KIND_DIO}};
    for (const auto& cls : CLASSES) {
        // Class names match in any case; what matches none must be a number.
        if (strcasecmp(text.c_str(), cls.name) == 0) {
            *type = cls.code;
            return true;
        }
    }
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-'))
        return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 follows the C prefixes: "0x10" is 16 and "010" is 8.
    const long long v = std::strtoll(text.c_str(), &end, 0);
    // The range joins signed and unsigned 32 bits, so "-1" and "0xFFFFFFFF" both pass and both end
    // up as -1.
    if (errno != 0 || *end != '\0' || v < -2147483648LL || v > 0xFFFFFFFFLL)
        return false;
    // The manager receives an int; values above INT_MAX wrap as they would in C.
    *type = static_cast<int>(static_cast<unsigned>(v));
    return true;
}
