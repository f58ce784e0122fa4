#include "line/Definition.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "FileStat.h"
#include "ISerBase.h"
#include "Identifiers.h"
#include "NetDef.h"
#include "PtyPair.h"
#include "SerialDef.h"
#include "SerialSettings.h"
#include "SettingsForms.h"
#include "base/FileType.h"
#include "base/Resolve.h"
#include "line/Devices.h"

namespace {

bool IsDigit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

bool AllDigits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), IsDigit);
}

// Four decimal numbers 0-255 joined by dots, nothing else.
bool IsDottedQuad(const std::string& host)
{
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        const std::string part = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!AllDigits(part) || part.size() > 3 || std::atoi(part.c_str()) > 255)
            return false;
        ++parts;
        if (dot == std::string::npos)
            return parts == 4;
        start = dot + 1;
    }
}

const char DEFAULT_SETTINGS[] = "9600,N,8,1";
// The module holds a speed as an int.
const long MAX_LINE_SPEED = 2147483647;

// The text before the last ':' (all of it without one).
std::string HostPart(const std::string& def)
{
    return def.substr(0, def.rfind(':'));
}

// A host name is resolved here: the module is given its IPv4 address, in
// `*resolved`.
std::string CheckNetwork(const std::string& def, std::string* resolved)
{
    const std::size_t colon = def.rfind(':');
    const bool named = IsHostName(HostPart(def));
    const std::size_t hostStart = !named && !def.empty() && tq::IsModeLetter(def[0]) ? 1 : 0;
    const std::string host = def.substr(hostStart, colon == std::string::npos ? std::string::npos : colon - hostStart);
    if (!host.empty() && !named && !IsDottedQuad(host))
        return "host '" + host + "' in '" + def + "' is not an IPv4 address (a.b.c.d) nor a host name (plc.local)";
    const std::string port = colon == std::string::npos ? "" : def.substr(colon + 1);
    long value = 0;
    if (colon != std::string::npos && !(AllDigits(port) && ParseNumber(port, 1, 65535, &value)))
        return "port '" + port + "' in '" + def + "' is not a network port (1 to 65535)";
    // A broadcast goes to every host; the others need one to reach.
    if (host.empty() && !(hostStart == 1 && tq::NetModeOf(def[0]) == tq::NetMode::Broadcast))
        return "no host in '" + def + "' (an IPv4 address or a host name before ':', as 10.0.0.2:502)";
    std::string address;
    std::string error;
    if (named && !ResolveIpv4(host, &address, &error))
        return error + " (in '" + def + "')";
    if (named)
        *resolved = address + def.substr(host.size());
    return "";
}

// SPEED,PARITY,BITS,STOP, each optional from the right, ':' or ','
// between them as the module reads them; a field the line cannot honour
// would otherwise be run with another value. A speed outside the module's
// table is set on the open line afterwards.
std::string CheckSettings(const std::string& settings, const std::string& given)
{
    // The fields as the module numbers them, behind a node of its grammar.
    const std::string def = "X0:" + settings;
    const tq::SerialSettings s = tq::SerialSettingsOf(def.c_str());
    const auto text = [&](int i) { return std::string(s.field[i].text, static_cast<std::size_t>(s.field[i].len)); };
    const std::string in = " in '" + given + "'";
    long value = 0;
    if (s.extra > 0)
        return "too many fields" + in + " (SPEED,PARITY,BITS,STOP)";
    const std::string speed = text(tq::SerialSettings::SPEED);
    if (!(AllDigits(speed) && ParseNumber(speed, 1, MAX_LINE_SPEED, &value)))
        return "speed '" + speed + "'" + in + " is not a rate in bits per second (1 to " +
               std::to_string(MAX_LINE_SPEED) + "; as NODE:115200,N,8,1, NODE:115200n81 or -b 115200)";
    const std::string parity = text(tq::SerialSettings::PARITY);
    if (s.field[tq::SerialSettings::PARITY].given && !(parity.size() == 1 && tq::SerialParityOfLetter(parity[0]) >= 0))
        return "parity '" + parity + "'" + in + " is not N, O, E, M or S";
    const std::string bits = text(tq::SerialSettings::DATA_BITS);
    if (s.field[tq::SerialSettings::DATA_BITS].given &&
        !(bits.size() == 1 && AllDigits(bits) && tq::IsSerialDataBits(bits[0] - '0')))
        return "data bits '" + bits + "'" + in + " are not 5, 6, 7 or 8";
    const tq::SerialField& stop = s.field[tq::SerialSettings::STOP_BITS];
    if (stop.given && tq::SerialStopBitsOf(stop.text, stop.len) < 0)
        return "stop bits '" + text(tq::SerialSettings::STOP_BITS) + "'" + in + " are not 1, 1.5 or 2";
    return "";
}

// A node named by a path of its own (absolute or from "."): a link such as
// /dev/serial/by-id/..., or any other path to it.
bool IsNodePath(const std::string& node)
{
    return !node.empty() && (node[0] == '/' || node.compare(0, 2, "./") == 0 || node.compare(0, 3, "../") == 0);
}

// Where the settings of a definition begin: its first ':', except that a
// path may hold ':' itself (/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0):
// there the longest prefix that exists ends the path, and for a node not
// there yet, the first ':' after which no '/' or '-' comes.
std::size_t SettingsColon(const std::string& def)
{
    if (!IsNodePath(def))
        return def.find(':');
    compat::FileStat st;
    if (compat::StatLink(def.c_str(), &st) == 0)
        return std::string::npos;
    for (std::size_t colon = def.rfind(':'); colon != std::string::npos && colon > 0; colon = def.rfind(':', colon - 1))
        if (compat::StatLink(def.substr(0, colon).c_str(), &st) == 0)
            return colon;
    for (std::size_t colon = def.find(':'); colon != std::string::npos; colon = def.find(':', colon + 1))
        if (def.find_first_of("/-", colon) == std::string::npos)
            return colon;
    return std::string::npos;
}

// A serial definition names its node by a name and the port digit before
// the ":", or by a path to it; anything else gets the module's default
// name COM.
std::string CheckSerial(const std::string& given, bool nodeRequired, CheckedDef* out)
{
    std::string def = given;
    const std::size_t colon = SettingsColon(def);
    const std::string node = def.substr(0, colon);
    const std::string settings = colon == std::string::npos ? "" : def.substr(colon + 1);
    // A path leads where it leads for every command; id, which needs no
    // node, passes one that leads nowhere as the module reads it.
    std::string resolved;
    std::string error;
    if (IsNodePath(node) && !nodeRequired &&
        ResolveNodePath(node, settings.empty() ? DEFAULT_SETTINGS : settings, &resolved, &error))
        return out->def = resolved, "";
    if (nodeRequired && IsNodePath(node)) {
        out->path = node;
        out->settings = settings.empty() ? DEFAULT_SETTINGS : settings;
        if (ResolveNodePath(out->path, out->settings, &def, &error))
            return out->def = def, settings.empty() ? "" : CheckSettings(settings, given);
        // Not there yet: each Open tries again and says why it failed.
        out->def = node.compare(0, 5, "/dev/") == 0 ? given.substr(5) : given;
        return settings.empty() ? "" : CheckSettings(settings, given);
    }
    const std::string dev = "/dev/";
    if (def.compare(0, dev.size(), dev) == 0)
        def = def.substr(dev.size());
    if (def.find(':') == std::string::npos && def.find(',') == std::string::npos && !def.empty() && IsDigit(def.back()))
        def = kit::NodeDefinition(def, DEFAULT_SETTINGS);
    const std::string head = def.substr(0, def.find(':'));
    if (nodeRequired && (head.empty() || !IsDigit(head.back())))
        return "'" + given + "' names no serial node (NAME and its port digit before ':', as ttyUSB0:115200)" +
               " and no network host (an IPv4 address or a name with a dot, as plc.local:502)";
    out->def = def;
    return nodeRequired && !settings.empty() ? CheckSettings(settings, given) : "";
}

std::string ReadFlow(ParsedArgs& parsed, DeviceArgs* out)
{
    if (!parsed.Has("--flow"))
        return "";
    const std::string& flow = parsed.values["--flow"];
    if (tq::ClassOfRequest(out->def.type) != tq::DeviceClass::Serial)
        return "--flow sets a serial line's flow control, not that of '" + out->def.def + "'";
    if (flow == "none" || flow == "n")
        out->flow = LineFlow::None;
    else if (flow == "rtscts" || flow == "h" || flow == "hard")
        out->flow = LineFlow::RtsCts;
    else if (flow == "xonxoff" || flow == "x" || flow == "soft")
        out->flow = LineFlow::XonXoff;
    else
        return "bad flow control '" + flow + "' for --flow (none, rtscts or xonxoff; n, h or x)";
    return "";
}

// -b, -d, -p and -s, checked one by one so that the error names the option.
std::string ReadSettingOptions(ParsedArgs& parsed, tq::SettingsFields* over)
{
    if (parsed.Has("--baud")) {
        over->speed = parsed.values["--baud"];
        long value = 0;
        if (!(AllDigits(over->speed) && ParseNumber(over->speed, 1, MAX_LINE_SPEED, &value)))
            return "bad speed '" + over->speed + "' for --baud (a rate in bits per second, as 115200)";
    }
    if (parsed.Has("--databits")) {
        over->bits = parsed.values["--databits"];
        if (!(over->bits.size() == 1 && tq::IsSerialDataBits(over->bits[0] - '0')))
            return "bad data bits '" + over->bits + "' for --databits (5, 6, 7 or 8)";
    }
    if (parsed.Has("--parity")) {
        over->parity = tq::ParityOptionLetter(parsed.values["--parity"]);
        if (over->parity.empty())
            return "bad parity '" + parsed.values["--parity"] + "' for --parity (n, o, e, m, s or none, odd, even, "
                   "mark, space)";
    }
    if (parsed.Has("--stopbits")) {
        over->stop = parsed.values["--stopbits"];
        if (tq::SerialStopBitsOf(over->stop.c_str(), static_cast<int>(over->stop.size())) < 0)
            return "bad stop bits '" + over->stop + "' for --stopbits (1, 1.5 or 2)";
    }
    return "";
}

// DEF with the settings that follow it as words ("ttyUSB0 115200 8N1")
// and those of the options on top, in the definition's own form. A
// definition that is not a serial line's takes none of them.
std::string ComposeDefinition(ParsedArgs& parsed, int type, bool typeGiven, std::string* def)
{
    *def = parsed.positional[0];
    std::string words;
    for (std::size_t i = 1; i < parsed.positional.size(); ++i)
        words += (i > 1 ? " " : "") + parsed.positional[i];
    tq::SettingsFields over;
    const std::string error = ReadSettingOptions(parsed, &over);
    if (!error.empty())
        return error;
    const bool serial = tq::ClassOfRequest(typeGiven ? type : InferType(*def)) == tq::DeviceClass::Serial;
    if (!serial && (over.Any() || !words.empty())) {
        if (!words.empty())
            return "unexpected argument '" + parsed.positional[1] + "'";
        return "-b, -d, -p and -s set a serial line's settings, not those of '" + *def + "'";
    }
    if (!serial)
        return "";
    const std::size_t colon = SettingsColon(*def);
    std::string settings = colon == std::string::npos ? "" : def->substr(colon + 1);
    if (!words.empty()) {
        tq::SettingsFields compact;
        if (!settings.empty() || !(tq::ReadCompactSettings(words, &compact) ||
                                   (words.find(' ') == std::string::npos && AllDigits(words))))
            return "unexpected argument '" + parsed.positional[1] + "' (put the settings in DEF: " +
                   def->substr(0, colon) + ":115200, or -b 115200)";
        settings = words;
    }
    const std::string composed = tq::ComposeSettings(settings, over);
    if (!composed.empty())
        *def = def->substr(0, colon) + ":" + composed;
    return "";
}

}  // namespace

int InferType(const std::string& def)
{
    if (def.empty())
        return 0;
    const char first = def[0];
    if (std::isdigit(static_cast<unsigned char>(first)) || first == ':')
        return SER_KIND_NET;
    if (IsHostName(HostPart(def)))
        return SER_KIND_NET;
    if (tq::IsModeLetter(first)) {
        const char next = def.size() > 1 ? def[1] : '\0';
        if (next == '\0' || next == ':' || next == '.' || std::isdigit(static_cast<unsigned char>(next)))
            return SER_KIND_NET;
    }
    return 0;
}

std::string CheckDefinition(const std::string& text, int type, bool typeGiven, CheckedDef* out, bool nodeRequired)
{
    out->def = text;
    out->type = typeGiven ? type : InferType(text);
    const tq::DeviceClass cls = tq::ClassOfRequest(out->type);
    if (cls == tq::DeviceClass::Network)
        return CheckNetwork(text, &out->def);
    if (cls != tq::DeviceClass::Serial)
        return "";
    // A type given by number or class is the user insisting on the text.
    return CheckSerial(text, nodeRequired && !typeGiven, out);
}

std::string ReadDeviceArgs(ParsedArgs& parsed, DeviceArgs* out)
{
    if (parsed.positional.empty())
        return "no definition given";
    if (parsed.positional.size() > 3)
        return "unexpected argument '" + parsed.positional[3] + "'";
    int type = 0;
    const bool typeGiven = parsed.Has("--type");
    if (typeGiven && !ParseType(parsed.values["--type"], &type))
        return "bad type identifier '" + parsed.values["--type"] + "' for --type";
    std::string def;
    std::string error = ComposeDefinition(parsed, type, typeGiven, &def);
    if (error.empty())
        error = CheckDefinition(def, type, typeGiven, &out->def);
    if (!error.empty())
        return error;
    out->lowerDtr = parsed.Has("--lower-dtr");
    out->lowerRts = parsed.Has("--lower-rts");
    out->noReset = parsed.Has("--no-reset");
    out->lock = !parsed.Has("--no-lock");
    out->reconnect = parsed.Has("--reconnect");
    const std::string pty = out->reconnect ? PtySlaveNamed(out->def.type, out->def.def, out->def.path) : "";
    if (!pty.empty())
        return "--reconnect cannot wait for " + pty + ": a pseudo-terminal never comes back, its number goes to the "
               "next one opened; name it by a symbolic link, which --reconnect follows";
    out->hex = parsed.Has("--hex");
    out->timestamp = parsed.Has("--timestamp");
    out->log = parsed.Has("--log") ? parsed.values["--log"] : "";
    if (parsed.Has("--log") && out->log.empty())
        return "empty file name for --log";
    out->logBoth = parsed.Has("--log-both");
    if (out->logBoth && out->log.empty())
        return "--log-both needs --log FILE";
    return ReadFlow(parsed, out);
}

bool ResolveNodePath(const std::string& path, const std::string& settings, std::string* def, std::string* error)
{
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        *error = "cannot find the serial node '" + path + "': " + std::strerror(errno);
        return false;
    }
    const std::string node = real;
    std::free(real);
    const std::string dev = "/dev/";
    if (node.compare(0, dev.size(), dev) != 0 || !IsCharDevice(node.c_str())) {
        *error = "'" + path + "' leads to " + node + ", which is not a character device under /dev";
        return false;
    }
    *def = node.substr(dev.size()) + ":" + settings;
    return true;
}
