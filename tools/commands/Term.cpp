// term: an interactive terminal on the controlling terminal.
#include "commands/Term.h"

#include <sstream>
#include <termios.h>
#include <unistd.h>

#include "base/Report.h"
#include "base/Signals.h"
#include "commands/LineStart.h"
#include "commands/TermSide.h"
#include "line/Definition.h"
#include "line/OpenedDevice.h"
#include "loop/Pump.h"

namespace {

const char TERM_USAGE[] =
    "usage: tqser term DEF [SPEED [FRAMING]] [-b RATE] [-d BITS] [-p PARITY]\n"
    "                  [-s STOP] [-f n|h|x] [--map MAP] [--echo] [--hex]\n"
    "                  [--timestamp] [--log FILE] [--log-both] [--lower-dtr]\n"
    "                  [--lower-rts] [--no-reset] [--send-cmd CMD]\n"
    "                  [--receive-cmd CMD] [--verbose] [--reconnect]\n"
    "                  [--no-lock] [--type ID]\n"
    "Keys typed go to the device as typed (the terminal is put in raw mode),\n"
    "what the device sends is shown. The terminal's settings come back on\n"
    "every way out: Ctrl-T q, end of input, SIGINT/SIGTERM/SIGHUP, a line\n"
    "that fails or hangs up (status 1), a TCP peer that closes; the line's\n"
    "settings and DTR and RTS come back as they were found (not with\n"
    "--no-reset, nor after Ctrl-T Ctrl-Q).\n"
    "Keys after Ctrl-T (Ctrl-T ? lists them): q quit, Ctrl-Q quit keeping the\n"
    "line's settings, v show the settings, Ctrl-U / Ctrl-D speed up / down,\n"
    "Ctrl-B type a speed, Ctrl-I data bits, Ctrl-Y parity, Ctrl-J stop bits,\n"
    "Ctrl-F flow control, d toggle DTR, r toggle RTS, p pulse DTR, b send a\n"
    "break, Ctrl-S send a file, Ctrl-R receive files, Ctrl-T itself.\n"
    "  -b, --baud RATE      the line's speed, over DEF's (also -d, --databits\n"
    "                 5..8; -p, --parity n|o|e|m|s or none|odd|even|mark|space;\n"
    "                 -s, --stopbits 1|2; -f, --flow n|h|x)\n"
    "  --lower-dtr, --lower-rts  DTR or RTS off once the line is open (a board\n"
    "                 whose reset or boot pin hangs on it)\n"
    "  --no-reset     leave the line as the tool set it at the end\n"
    "  --send-cmd CMD     what Ctrl-T Ctrl-S runs with the file name typed,\n"
    "                 on the line as its standard input and output (default\n"
    "                 'sz -vv'); words split at blanks, no shell\n"
    "  --receive-cmd CMD  what Ctrl-T Ctrl-R runs (default 'rz -vv')\n"
    "  --verbose      show the module's diagnostic lines (hidden in term)\n"
    "  --log-both     --log records both directions, '>' typed, '<' received\n"
    "  --map MAP      comma-separated: cr, lf or crlf is what Enter sends\n"
    "                 (default cr); crnl shows an incoming CR as a new line\n"
    "  --echo         show typed keys locally\n"
    "  --hex          show both directions as a hex dump, '>' typed, '<' received\n"
    "  --timestamp    start each chunk (each hex line) with the time\n"
    "  --log FILE     append what the device sends to FILE, in the form shown\n"
    "  --flow F       flow control of a serial line: none (default), rtscts,\n"
    "                 xonxoff; set on the open line and read back\n"
    "  --reconnect    when the line goes away, wait for it to come back (a\n"
    "                 pseudo-terminal only through a link to it)\n"
    "  --no-lock      do not take the serial line for this program alone\n"
    "  --type ID      request type for GetSer (see 'tqser id --help')\n";

// Returns an empty string on success and the message for the user otherwise. The items for Enter
// overwrite one another, so "lf,crlf" leaves CR LF, while crnl is a separate flag that combines
// with any of them. An empty item between commas, as in "cr,,lf", is refused as an unknown
// mapping; an empty MAP has no items and changes nothing.
std::string ParseMap(const std::string& map, TermOptions* opt)
{
    std::stringstream items(map);
    for (std::string item; std::getline(items, item, ',');) {
        if (item == "cr")
            opt->enter = "\r";
        else if (item == "lf")
            opt->enter = "\n";
        else if (item == "crlf")
            opt->enter = "\r\n";
        else if (item == "crnl")
            opt->crnl = true;
        else
            return "unknown mapping '" + item + "' for --map (cr, lf, crlf, crnl)";
    }
    return "";
}

// Raw input, keys as typed; output processing stays on, so that the tool's
// messages start at the left margin. Restored when it goes.
class RawTerminal {
public:
    RawTerminal()
    {
        // When standard input is no terminal, or its settings cannot be read, nothing is changed
        // and m_raw stays false, so input from a pipe or file works without this class.
        if (!isatty(0) || tcgetattr(0, &m_saved) != 0)
            return;
        termios raw = m_saved;
        // With ICRNL off, Enter arrives as CR, which TermSide replaces by the --map choice, and
        // stays distinct from Ctrl-J. With IXON off, Ctrl-S and Ctrl-Q arrive as keys instead of
        // stopping and starting the output.
        raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        // ISIG off makes Ctrl-C an ordinary byte (0x03) for the device instead of a SIGINT for the
        // tool; ICANON off hands over keys without waiting for Enter.
        raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_cflag |= CS8;
        // A read returns as soon as one byte is there, with no timer between bytes.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        // Remembers whether the terminal was changed, because the destructor restores nothing
        // otherwise.
        m_raw = tcsetattr(0, TCSANOW, &raw) == 0;
    }
    ~RawTerminal()
    {
        // TCSADRAIN lets output already written reach the screen before the old settings return.
        if (m_raw)
            tcsetattr(0, TCSADRAIN, &m_saved);
    }
    // A copy would restore the terminal in its own destructor, while the original still needs raw
    // mode.
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    termios m_saved{};
    bool m_raw = false;
};

// "connected to serial device /dev/ttyUSB0 (/dev/serial/by-id/...),
// running 115200,N,8,1, no flow control; Ctrl-T ? lists the keys": what the
// line runs, read back.
std::string Banner(CDeviceLine& line, const CheckedDef& def)
{
    std::string text = "connected to " + line.Target();
    // The path is added in brackets when the definition came with one; the target is what the line
    // itself reports.
    if (!def.path.empty())
        text += " (" + def.path + ")";
    // Lines without a serial descriptor, such as TCP, have no settings to read back, so this part
    // is left out for them.
    if (line.SerialFd() >= 0)
        text += ", running " + line.Settings().Describe();
    return text + "; Ctrl-T ? lists the keys, Ctrl-T q quits";
}

}  // namespace

// Checks the arguments, opens the log and the line, then hands the terminal and the line to
// PumpToEnd until one side ends. The objects are nested on purpose: log and line outlive the
// TermSide that refers to them, and the terminal is restored before the last message.
int RunTerm(Session& session, const Args& args)
{
    ParsedArgs parsed;
    DeviceArgs opt;
    const int early = ReadDeviceCommand("term", TERM_USAGE, session, args, &parsed, &opt);
    if (early >= 0)
        return early;
    TermOptions term;
    // Parsed before the line is opened, so a bad --map ends with EXIT_USAGE and leaves the device
    // untouched.
    const std::string error = parsed.Has("--map") ? ParseMap(parsed.values["--map"], &term) : "";
    if (!error.empty())
        return Fail("term", error, EXIT_USAGE);
    term.echo = parsed.Has("--echo");
    // Without the option the default in TermOptions stands, and likewise for --receive-cmd.
    if (parsed.Has("--send-cmd"))
        term.sendCmd = parsed.values["--send-cmd"];
    if (parsed.Has("--receive-cmd"))
        term.receiveCmd = parsed.values["--receive-cmd"];
    // The module's lines would land in the middle of what the line shows.
    if (!parsed.Has("--verbose"))
        session.QuietModule();
    LogFile log("term");
    // The line is held by a unique_ptr at function scope, so it is still open when KeepAsSet is
    // called and when the terminal is restored.
    const std::unique_ptr<OpenedDevice> line = OpenLogThenLine("term", session, opt, log);
    if (!line)
        return EXIT_FAILED;
    OpenedDevice& opened = *line;
    int status = EXIT_OK;
    {
        // Raw before the user is told to type: nothing typed is cooked or lost.
        RawTerminal raw;
        Say("term", Banner(opened.Line(), opt.def));
        TermSide side(session.Out(), opened.Line(), opt, term, log);
        status = PumpToEnd("term", opened.Line(), side, opt.reconnect, opened.StopFd(), "the terminal");
        // Asked while side still exists, and passed on before opened is destroyed, the last moment
        // at which the wish to keep the settings can reach it.
        if (side.KeepLine())
            opened.KeepAsSet();
    }
    // Said after the block has closed, with side destroyed first and the terminal's own settings
    // back after it.
    Say("term", "done");
    return StatusAfterStop(status);
}
