// info and id: what the module says about itself and about definitions,
// without opening anything.
#include <map>

#include "commands/Query.h"

#include "SerialSettings.h"
#include "base/Options.h"
#include "base/Report.h"
#include "commands/Table.h"
#include "line/Definition.h"
#include "line/Devices.h"

namespace {

const char INFO_USAGE[] =
    "usage: tqser info\n"
    "Prints the module's file, type, version and note.\n";

const char ID_USAGE[] =
    "usage: tqser id [--type ID] DEF...\n"
    "For each definition, the device the manager makes: its class, its type\n"
    "identifier in hexadecimal and decimal, its note and, for a serial line,\n"
    "what the line runs (RUNS: speed, data bits, parity, stop bits). The note\n"
    "shows the codes the device holds: a definition without stop bits holds\n"
    "the code of 1.5 and runs one. Nothing is opened.\n"
    "  --type ID   request type passed to GetSer: a number (decimal or 0x hex)\n"
    "              or com, com485, comusb, net, usb, dio. Without it a definition\n"
    "              beginning with a digit or ':', or with u, U, b or B followed by\n"
    "              a digit, '.', ':' or nothing, is requested as net (0x200000),\n"
    "              any other as serial (type 0, the class found from the text).\n"
    "Each definition is asked of a fresh manager; definitions that one manager\n"
    "would answer with one device are listed after the table. Exit status 1\n"
    "when a request makes no device (the class usb).\n";

// An empty definition prints as a pair of quotes, so that its cell in the table and its place in
// the shared list stay visible.
std::string Shown(const std::string& def)
{
    return def.empty() ? "\"\"" : def;
}

// What a serial line that `def` opens runs, as the tool sets it ("115200
// 8N1"); the note keeps the module's codes, which differ from it.
std::string Runs(const std::string& def)
{
    // Worked out from the text alone by the tool's own rules; the device that Identify made is not
    // asked. A speed of zero or less is replaced by FALLBACK_LINE_SPEED before it is shown.
    const tq::SerialSettings s = tq::SerialSettingsOf(def.c_str());
    const tq::SerialFraming f = tq::SerialFramingOf(s);
    const int speed = s.speed > 0 ? s.speed : tq::FALLBACK_LINE_SPEED;
    // A framing code other than those for 2 and 1.5 prints as one stop bit.
    const char* stop = f.stopBits == tq::SERIAL_STOP_2     ? "2"
                       : f.stopBits == tq::SERIAL_STOP_1_5 ? "1.5"
                                                           : "1";
    // Speed 9600, 7 data bits, parity E and two stop bits come out as "9600 7E2".
    return std::to_string(speed) + " " + std::to_string(f.dataBits) + f.parity + stop;
}

}  // namespace

int RunInfo(Session& session, const Args& args)
{
    ParsedArgs parsed;
    kit::Module* module = nullptr;
    // A result of zero or more is the exit status to return at once; a negative one lets the
    // command go on. The module pointer is used below without a null test, so a negative result
    // has to mean that ReadCommand has set it.
    const int early = ReadCommand("info", INFO_USAGE, session, args, {}, Positional::None, &parsed, &module);
    if (early >= 0)
        return early;
    std::fprintf(session.Out(), "module:  %s\ntype:    %d\nversion: %d\nnote:    %s\n", module->Path().c_str(),
                 module->Type(), module->Version(), module->Note());
    return EXIT_OK;
}

int RunId(Session& session, const Args& args)
{
    ParsedArgs parsed;
    const int early = ReadCommand("id", ID_USAGE, session, args, CommandOptions("id"), Positional::Any, &parsed);
    if (early >= 0)
        return early;
    // Stays 0 without --type. CheckDefinition is told separately whether the option was given,
    // because a forced type of 0 would otherwise look the same as no option.
    int forced = 0;
    if (parsed.Has("--type") && !ParseType(parsed.values["--type"], &forced))
        return Fail("id", "bad type identifier '" + parsed.values["--type"] + "' for --type", EXIT_USAGE);
    if (parsed.positional.empty())
        return Fail("id", std::string("no definition given\n") + ID_USAGE, EXIT_USAGE);
    // Loaded after the option and the count of definitions are checked, so those mistakes end with
    // EXIT_USAGE before the module is touched.
    kit::Module* module = session.Load();
    if (module == nullptr)
        return EXIT_FAILED;

    std::vector<Row> rows;
    // Keyed by identifier and keeping duplicates: a definition given twice is entered twice and so
    // counts as shared in PrintShared.
    std::multimap<int, std::string> byId;
    int status = EXIT_OK;
    // A definition that CheckDefinition refuses ends the command here, and the rows gathered so
    // far are dropped unprinted. One that merely yields no device gets a row of its own and the
    // loop goes on.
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
        // Without a device there is no identifier, so the row shows dashes and nothing enters
        // byId. The failure is remembered in status, which later successes do not reset.
        if (!Identify(*module, def, type, &id, &note)) {
            rows.push_back({Shown(def), ClassName(type, def, 0), "-", "-",
                            "no device for type " + Hex32(type), "-"});
            status = EXIT_FAILED;
            continue;
        }
        const bool serial = ClassOfRequest(type) == DeviceClass::Serial;
        rows.push_back({Shown(given), ClassName(type, def, id), Hex32(id), std::to_string(id), note,
                        serial ? Runs(def) : "-"});
        byId.emplace(id, Shown(given));
    }
    PrintTable(session.Out(), {"DEFINITION", "CLASS", "TYPE", "DECIMAL", "NOTE", "RUNS"}, rows);
    PrintShared(session.Out(), byId, "definitions");
    return status;
}
