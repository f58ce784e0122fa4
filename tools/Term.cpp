// term: an interactive terminal on the controlling terminal.
#include "Term.h"

#include <sstream>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "Cli.h"
#include "OpenedDevice.h"
#include "Output.h"
#include "Pump.h"
#include "Report.h"
#include "SerialLine.h"
#include "Signals.h"
#include "Streams.h"

namespace {

const char TERM_USAGE[] =
    "usage: tqser term DEF [--map MAP] [--echo] [--hex] [--timestamp]\n"
    "                  [--log FILE] [--flow none|rtscts|xonxoff] [--reconnect]\n"
    "                  [--no-lock] [--type ID]\n"
    "Keys typed go to the device as typed (the terminal is put in raw mode),\n"
    "what the device sends is shown. The terminal's settings come back on\n"
    "every way out: Ctrl-T q, end of input, SIGINT/SIGTERM/SIGHUP, a line\n"
    "that fails or hangs up (status 1), a TCP peer that closes.\n"
    "Keys after Ctrl-T: q quit, ? help, b send a break, d toggle DTR,\n"
    "r toggle RTS (serial lines), Ctrl-T send Ctrl-T itself.\n"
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

// Shown on connecting and again for a key after Ctrl-T that has no command of its own.
const char KEYS[] =
    "Ctrl-T then: q quit, ? this help, b break, d DTR, r RTS, Ctrl-T itself";
const unsigned char ESCAPE_KEY = 0x14;  // Ctrl-T

struct TermOptions {
    // Sent to the device in place of each CR typed.
    std::string enter = "\r";
    bool crnl = false;
    bool echo = false;
};

// Returns an empty string on success, else the message for the first unknown item. Items apply in
// order, so the last of cr, lf and crlf wins: "cr,lf,crnl" leaves Enter as LF and turns crnl on.
// An empty item, as in "cr,,lf", is unknown too.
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
        // When input is no terminal, m_raw stays false and the destructor has nothing to restore.
        if (!isatty(0) || tcgetattr(0, &m_saved) != 0)
            return;
        termios raw = m_saved;
        // Without ICRNL, Enter arrives as CR, which Keys relies on to apply --map. Without IXON,
        // Ctrl-S and Ctrl-Q reach the device instead of stopping the display.
        raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        // With ISIG off Ctrl-C is a byte for the device, not a signal, and with ICANON off keys
        // arrive without waiting for Enter.
        raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_cflag |= CS8;
        // A read returns as soon as one byte is there, with no timer.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        m_raw = tcsetattr(0, TCSANOW, &raw) == 0;
    }
    ~RawTerminal()
    {
        // TCSADRAIN lets output already written leave under the old settings before the saved ones
        // return.
        if (m_raw)
            tcsetattr(0, TCSADRAIN, &m_saved);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    termios m_saved{};
    bool m_raw = false;
};

class TermSide : public Side {
public:
    TermSide(FILE* out, CDeviceLine& link, const DeviceArgs& dev, const TermOptions& opt, LogFile& log)
        : m_console(out),
          m_link(link),
          m_opt(opt),
          m_traffic(&m_console.Out(), dev.hex, dev.timestamp, dev.hex),
          m_log(log),
          m_hex(dev.hex)
    {
    }

    void Watch(Poller& poller, bool lineRoom) override
    {
        // While the line has no room, keys are not read and wait in the terminal, so the queue to
        // the line does not grow.
        m_console.Watch(poller, lineRoom);
        m_log.Watch(poller);
    }
    End Serve(const Poller& poller, OutQueue& toLine) override
    {
        unsigned char keys[4096];
        const int n = m_console.Input(poller, keys, sizeof keys);
        // This must come before the cast below, which would turn -1 into a huge length.
        if (n < 0)
            return End::InputEnded;
        std::string toDevice;
        const bool goOn = Keys(keys, static_cast<std::size_t>(n), &toDevice);
        // Keys typed ahead of a quit are still queued: for "abc", Ctrl-T, "q", "x" in one read,
        // "abc" is added and "x" is dropped.
        toLine.Add(toDevice);
        m_log.Serve(poller);
        // A failed output outranks a quit key pressed in the same round.
        if (!m_console.Drain(poller))
            return End::LocalClosed;
        return goOn ? End::None : End::Done;
    }
    // A full console queue stops reading from the line until it drains below the bound.
    bool TakesFromLine() const override { return !m_console.Full(); }
    End FromLine(const unsigned char* data, std::size_t len) override
    {
        // The log gets the bytes as received, before crnl changes them for the screen.
        m_log.Add(data, len);
        // A hex dump shows the real bytes, so crnl does not apply to it.
        if (m_hex || !m_opt.crnl) {
            Show(Traffic::FROM_DEVICE, data, len);
            return End::None;
        }
        std::string shown(reinterpret_cast<const char*>(data), len);
        // One byte replaces one byte, so len stays right; a CR LF pair becomes two new lines.
        for (char& c : shown)
            c = c == '\r' ? '\n' : c;
        Show(Traffic::FROM_DEVICE, reinterpret_cast<const unsigned char*>(shown.data()), len);
        return End::None;
    }
    int TickInMs(bool) const override { return SoonerMs(m_traffic.IdleInMs(), m_log.IdleInMs()); }
    End OnTick(bool) override
    {
        m_traffic.Idle();
        m_log.Idle();
        return End::None;
    }
    void OnRunEnd() override
    {
        // Both dumps finish before FreshLine, which drains the console queue and so takes along
        // what Traffic added to it.
        m_traffic.Finish();
        m_log.Finish();
        FreshLine();
    }

    // The tool's own lines never continue what the terminal shows.
    void FreshLine()
    {
        // The new line is added only when the last byte shown was not one. Draining at once keeps
        // a message that follows from overtaking the queued bytes, within the limit of the wait.
        if (m_midLine)
            m_console.Out().Add("\n");
        m_midLine = false;
        m_console.Finish();
    }

private:
    // False when a key quits.
    bool Keys(const unsigned char* data, std::size_t len, std::string* toDevice)
    {
        for (std::size_t i = 0; i < len; ++i) {
            const unsigned char key = data[i];
            // The flag is a member because Ctrl-T may end one read and its command key begin the
            // next. It is cleared before the key is looked at, so each Ctrl-T covers one key.
            if (m_escaped) {
                m_escaped = false;
                if (key == ESCAPE_KEY)
                    toDevice->push_back(static_cast<char>(key));
                else if (!Command(key))
                    return Echo(*toDevice), false;
                continue;
            }
            if (key == ESCAPE_KEY)
                m_escaped = true;
            else if (key == '\r')
                *toDevice += m_opt.enter;
            else
                toDevice->push_back(static_cast<char>(key));
        }
        return Echo(*toDevice), true;
    }

    void Show(Traffic::Dir dir, const unsigned char* data, std::size_t len)
    {
        m_traffic.Show(dir, data, len);
        // Hex output counts as ending its lines; an empty chunk leaves the flag as it was.
        if (len > 0)
            m_midLine = m_hex ? false : data[len - 1] != '\n';
    }

    // What goes out is shown too when asked for.
    void Echo(const std::string& toDevice)
    {
        // In a hex dump typed bytes are shown even without --echo. They are shown as sent, after
        // --map was applied to Enter.
        if (toDevice.empty() || !(m_hex || m_opt.echo))
            return;
        const auto* bytes = reinterpret_cast<const unsigned char*>(toDevice.data());
        if (m_hex) {
            m_traffic.Show(Traffic::TO_DEVICE, bytes, toDevice.size());
            return;
        }
        // Plain echo goes to the queue directly, not through Traffic, so --timestamp does not mark
        // it.
        m_console.Out().Add(bytes, toDevice.size());
        m_midLine = toDevice.back() != '\n';
    }

    void Status(const std::string& text)
    {
        // The dump is finished first, so that the message does not land inside it.
        if (m_hex)
            m_traffic.Finish();
        FreshLine();
        Say("term", text);
    }

    // False when the key quits.
    bool Command(unsigned char key)
    {
        // A negative descriptor means there is no serial line to act on; b, d and r then answer
        // with a refusal and the session goes on.
        const int fd = m_link.SerialFd();
        bool on = false;
        switch (key) {
        case 'q':
            return false;
        case 'b':
            Status(fd >= 0 && SendBreak(fd) ? "break sent" : "no break on this line");
            break;
        case 'd':
        case 'r': {
            const char* name = key == 'd' ? "DTR" : "RTS";
            // On success `on` holds the state to report.
            if (fd >= 0 && ToggleModemLine(fd, key == 'd' ? TIOCM_DTR : TIOCM_RTS, &on))
                Status(std::string(name) + (on ? " on" : " off"));
            else
                Status(std::string("no ") + name + " on this line");
            break;
        }
        // '?' has no case of its own: it and any unknown key get the help line, and nothing is
        // sent.
        default:
            Status(KEYS);
            break;
        }
        return true;
    }

    // Must stay declared before m_traffic, whose constructor takes a pointer to this console's
    // queue.
    Console m_console;
    CDeviceLine& m_link;
    TermOptions m_opt;
    Traffic m_traffic;
    LogFile& m_log;
    bool m_hex;
    bool m_escaped = false;
    bool m_midLine = false;
};

}  // namespace

int RunTerm(Session& session, const Args& args)
{
    ParsedArgs parsed;
    DeviceArgs opt;
    // A value of zero or more is an exit status that ends the command here; a negative one means
    // carry on.
    const int early = ReadDeviceCommand("term", TERM_USAGE, session, args, {{"--map", true}, {"--echo", false}},
                                        &parsed, &opt);
    if (early >= 0)
        return early;
    TermOptions term;
    const std::string error = parsed.Has("--map") ? ParseMap(parsed.values["--map"], &term) : "";
    if (!error.empty())
        return Fail("term", error, EXIT_USAGE);
    term.echo = parsed.Has("--echo");
    LogFile log("term");
    std::string logError;
    // The log is opened before the device, so a bad path ends the command without touching the
    // line.
    if (!opt.log.empty() && !log.Open(opt.log, opt.hex, opt.timestamp, &logError))
        return Fail("term", logError, EXIT_FAILED);
    OpenedDevice opened("term", session, opt);
    if (!opened.Ok())
        return EXIT_FAILED;
    int status = EXIT_OK;
    {
        // Raw before the user is told to type: nothing typed is cooked or lost.
        RawTerminal raw;
        Say("term", "connected to " + opened.Line().Target() + "; " + KEYS);
        // Declared after `raw`, so it is destroyed first, and the terminal's settings return when
        // this block ends, before "done" is said.
        TermSide side(session.Out(), opened.Line(), opt, term, log);
        status = PumpToEnd("term", opened.Line(), side, opt.reconnect, opened.StopFd(), "the terminal");
    }
    Say("term", "done");
    return StatusAfterStop(status);
}
