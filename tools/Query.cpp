// info, id and ports: what the module says about itself and about
// definitions, without opening anything.
#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <map>
#include <sys/stat.h>

#include "Query.h"

#include "Cli.h"
#include "Devices.h"
#include "Report.h"

namespace {

const char INFO_USAGE[] =
    "usage: tqser info\n"
    "Prints the module's file, type, version and note.\n";

const char ID_USAGE[] =
    "usage: tqser id [--type ID] DEF...\n"
    "For each definition, the device the manager makes: its class, its type\n"
    "identifier in hexadecimal and decimal, and its note. Nothing is opened.\n"
    "  --type ID   request type passed to GetSer: a number (decimal or 0x hex)\n"
    "              or com, com485, comusb, net, usb, dio. Without it a definition\n"
    "              beginning with a digit or ':', or with u, U, b or B followed by\n"
    "              a digit, '.', ':' or nothing, is requested as net (0x200000),\n"
    "              any other as serial (type 0, the class found from the text).\n"
    "Each definition is asked of a fresh manager; definitions that one manager\n"
    "would answer with one device are listed after the table. Exit status 1\n"
    "when a request makes no device (the class usb).\n";

const char PORTS_USAGE[] =
    "usage: tqser ports [--dev DIR]\n"
    "Lists the serial character devices under /dev (ttyS*, ttyUSB*, ttyACM*,\n"
    "ttyAMA*, ttyXRUSB*, any tty<Upper...><digits>, ttymxc*, ESL*, RS485*,\n"
    "rfcomm*), each with its kind and the identifier that its usual definition\n"
    "NAME:9600,N,8,1 carries in the module.\n"
    "  --dev DIR   list DIR instead of /dev\n";

struct Row {
    std::string cells[5];
};

void PrintTable(FILE* out, const char* const head[5], const std::vector<Row>& rows)
{
    std::size_t width[5];
    for (int c = 0; c < 5; ++c) {
        width[c] = std::string(head[c]).size();
        for (const Row& row : rows)
            width[c] = std::max(width[c], row.cells[c].size());
    }
    auto line = [&](const std::string* cells) {
        for (int c = 0; c < 4; ++c)
            std::fprintf(out, "%-*s  ", static_cast<int>(width[c]), cells[c].c_str());
        std::fprintf(out, "%s\n", cells[4].c_str());
    };
    const std::string heads[5] = {head[0], head[1], head[2], head[3], head[4]};
    line(heads);
    for (const Row& row : rows)
        line(row.cells);
}

// Asks a fresh manager, so that every definition is judged alone and the
// note shown is the one this definition made.
bool Identify(kit::Module& module, const std::string& def, int type, int* id, std::string* note)
{
    ISerBase* dev = module.Manager()->GetSer(def.c_str(), type);
    if (dev != nullptr) {
        *id = dev->GetType();
        *note = dev->GetNote();
    }
    module.FreeManager();
    return dev != nullptr;
}

// Identifiers that several definitions share name one device in a manager.
void PrintShared(FILE* out, const std::multimap<int, std::string>& byId, const char* what)
{
    for (auto it = byId.begin(); it != byId.end();) {
        auto range = byId.equal_range(it->first);
        if (std::distance(range.first, range.second) > 1) {
            std::string names;
            for (auto n = range.first; n != range.second; ++n)
                names += (names.empty() ? "" : ", ") + n->second;
            std::fprintf(out, "same identifier %s: %s (one manager hands out one device for these %s)\n",
                         Hex32(it->first).c_str(), names.c_str(), what);
        }
        it = range.second;
    }
}

std::string Shown(const std::string& def)
{
    // An empty definition would leave a blank cell in the table, so it is shown as a pair of
    // quotes.
    return def.empty() ? "\"\"" : def;
}

bool IsSerialNodeName(const std::string& name)
{
    static const char* const PREFIXES[] = {"ttymxc", "ESL", "RS485", "rfcomm"};
    std::size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1])))
        --digits;
    if (digits == name.size() || digits == 0)
        return false;
    const std::string stem = name.substr(0, digits);
    for (const char* prefix : PREFIXES)
        if (stem == prefix)
            return true;
    // tty followed by an upper-case letter: ttyS, ttyUSB, ttyACM, ttyAMA, ...;
    // this leaves out the consoles tty1.. and the legacy pty slaves ttyp0...
    if (stem.size() < 4 || stem.compare(0, 3, "tty") != 0 || !std::isupper(static_cast<unsigned char>(stem[3])))
        return false;
    return std::all_of(stem.begin() + 3, stem.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

// ttyS2 before ttyS10.
bool NodeOrder(const std::string& a, const std::string& b)
{
    auto split = [](const std::string& s) {
        std::size_t d = s.size();
        while (d > 0 && std::isdigit(static_cast<unsigned char>(s[d - 1])))
            --d;
        return std::make_pair(s.substr(0, d), std::stol(s.substr(d)));
    };
    return split(a) < split(b);
}

std::vector<std::string> SerialNodes(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        struct stat st;
        if (IsSerialNodeName(name) && stat((dir + "/" + name).c_str(), &st) == 0 && S_ISCHR(st.st_mode))
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end(), NodeOrder);
    return names;
}

}  // namespace

int RunInfo(Session& session, const Args& args)
{
    ParsedArgs parsed;
    std::string error;
    if (!ParseArgs(args, {}, &parsed, &error))
        return Fail("info", error + "\n" + INFO_USAGE, EXIT_USAGE);
    if (parsed.help)
        return std::fputs(INFO_USAGE, session.Out()), EXIT_OK;
    if (!parsed.positional.empty())
        return Fail("info", "unexpected argument '" + parsed.positional[0] + "'", EXIT_USAGE);
    kit::Module* module = session.Load();
    if (module == nullptr)
        return EXIT_FAILED;
    std::fprintf(session.Out(), "module:  %s\ntype:    %d\nversion: %d\nnote:    %s\n", module->Path().c_str(),
                 module->Type(), module->Version(), module->Note());
    return EXIT_OK;
}

int RunId(Session& session, const Args& args)
{
    ParsedArgs parsed;
    std::string error;
    if (!ParseArgs(args, {{"--type", true}}, &parsed, &error))
        return Fail("id", error + "\n" + ID_USAGE, EXIT_USAGE);
    if (parsed.help)
        return std::fputs(ID_USAGE, session.Out()), EXIT_OK;
    int forced = 0;
    if (parsed.Has("--type") && !ParseType(parsed.values["--type"], &forced))
        return Fail("id", "bad type identifier '" + parsed.values["--type"] + "' for --type", EXIT_USAGE);
    if (parsed.positional.empty())
        return Fail("id", std::string("no definition given\n") + ID_USAGE, EXIT_USAGE);
    kit::Module* module = session.Load();
    if (module == nullptr)
        return EXIT_FAILED;

    std::vector<Row> rows;
    std::multimap<int, std::string> byId;
    int status = EXIT_OK;
    for (const std::string& given : parsed.positional) {
        CheckedDef checked;
        // Asked as given: showing what the module makes of any text is
        // what id is for; only what no device could mean is refused.
        const std::string problem = CheckDefinition(given, forced, parsed.Has("--type"), &checked, false);
        if (!problem.empty())
            return Fail("id", problem, EXIT_USAGE);
        const int type = checked.type;
        const std::string& def = checked.def;
        int id = 0;
        std::string note;
        if (!Identify(*module, def, type, &id, &note)) {
            rows.push_back({{Shown(def), ClassName(type, def, 0), "-", "-", "no device for type " + Hex32(type)}});
            status = EXIT_FAILED;
            continue;
        }
        rows.push_back({{Shown(given), ClassName(type, def, id), Hex32(id), std::to_string(id), note}});
        byId.emplace(id, Shown(given));
    }
    static const char* const HEAD[5] = {"DEFINITION", "CLASS", "TYPE", "DECIMAL", "NOTE"};
    PrintTable(session.Out(), HEAD, rows);
    PrintShared(session.Out(), byId, "definitions");
    return status;
}

int RunPorts(Session& session, const Args& args)
{
    ParsedArgs parsed;
    std::string error;
    if (!ParseArgs(args, {{"--dev", true}}, &parsed, &error))
        return Fail("ports", error + "\n" + PORTS_USAGE, EXIT_USAGE);
    if (parsed.help)
        return std::fputs(PORTS_USAGE, session.Out()), EXIT_OK;
    if (!parsed.positional.empty())
        return Fail("ports", "unexpected argument '" + parsed.positional[0] + "'", EXIT_USAGE);
    const std::string dir = parsed.Has("--dev") ? parsed.values["--dev"] : "/dev";
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Fail("ports", "no directory '" + dir + "' for --dev", EXIT_USAGE);
    kit::Module* module = session.Load();
    if (module == nullptr)
        return EXIT_FAILED;

    const std::vector<std::string> nodes = SerialNodes(dir);
    if (nodes.empty()) {
        std::fprintf(session.Out(), "no serial nodes under %s\n", dir.c_str());
        return EXIT_OK;
    }
    std::vector<Row> rows;
    std::multimap<int, std::string> byId;
    for (const std::string& name : nodes) {
        const std::string def = name + ":9600,N,8,1";
        int id = 0;
        std::string note;
        if (!Identify(*module, def, 0, &id, &note))
            continue;
        rows.push_back({{dir + "/" + name, ClassName(0, def, id), def, Hex32(id), std::to_string(id)}});
        byId.emplace(id, name);
    }
    static const char* const HEAD[5] = {"NODE", "KIND", "DEFINITION", "TYPE", "DECIMAL"};
    PrintTable(session.Out(), HEAD, rows);
    PrintShared(session.Out(), byId, "nodes");
    return EXIT_OK;
}
