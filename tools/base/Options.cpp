/*
 * Builds, for a command name, the table of options its parser accepts. Three layers feed each
 * other: CommandOptions picks by exact name, DeviceOptions adds the block shared by cat, term and
 * bridge behind a command's own entries, and BridgeOptions holds what describes a bridge's ends.
 * Each call returns a fresh vector, so a caller may extend its copy freely.
 */
#include "base/Options.h"

#include <utility>

std::vector<OptionDef> DeviceOptions(std::vector<OptionDef> more)
{
    // Entries with two fields leave the alias null through OptionDef's default, so they have a
    // long form alone.
    more.insert(more.end(), {{"--type", true},       {"--no-lock", false},     {"--reconnect", false},
                             {"--hex", false},       {"--timestamp", false},   {"--log", true},
                             {"--flow", true, "-f"}, {"--baud", true, "-b"},   {"--databits", true, "-d"},
                             {"--parity", true, "-p"}, {"--stopbits", true, "-s"}, {"--lower-dtr", false},
                             {"--lower-rts", false}, {"--no-reset", false},    {"--log-both", false}});
    return more;
}

std::vector<OptionDef> BridgeOptions()
{
    return {{"--listen", true}, {"--connect", true}, {"--pty", true}, {"--clients", true}, {"--rfc2217", false},
            {"--idle-timeout", true}, {"--allow", true}, {"--keep-settings", false}, {"--pty-group", true},
            {"--pty-mode", true}, {"--name", true}, {"--tls", false}, {"--tls-cert", true}, {"--tls-key", true},
            {"--tls-ca", true}};
}

std::vector<OptionDef> CommandOptions(const std::string& command)
{
    if (command == "id")
        return {{"--type", true}};
    if (command == "ports")
        return {{"--dev", true}, {"--sys", true}};
    if (command == "cat")
        return DeviceOptions({{"--timeout", true}});
    if (command == "term")
        return DeviceOptions({{"--map", true},
                              {"--echo", false},
                              {"--verbose", false},
                              {"--send-cmd", true},
                              {"--receive-cmd", true}});
    if (command == "bridge") {
        // The web side is the command's own, never a serve line's.
        std::vector<OptionDef> options = BridgeOptions();
        options.push_back({"--http", true});
        options.push_back({"--http-users", true});
        return DeviceOptions(std::move(options));
    }
    // A serve file's lines take the bridge and device options; these belong to the command line
    // itself.
    if (command == "serve")
        return {{"--check", false}, {"--http", true},    {"--tls-cert", true},
                {"--tls-key", true}, {"--tls-ca", true},  {"--http-users", true}};
    // An unknown name gets the same empty list as a command without options, so the result can't
    // tell the two apart.
    return {};
}
