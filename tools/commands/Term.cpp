// term: an interactive terminal on the controlling terminal.
#include "commands/Term.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "line/Definition.h"
#include "line/OpenedDevice.h"
#include "loop/Output.h"
#include "loop/Pump.h"
#include "base/Report.h"
#include "line/SerialLine.h"
#include "base/Signals.h"
#include "loop/Streams.h"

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

const char KEYS[] =
    "keys after Ctrl-T:\n"
    "  q quit        Ctrl-Q quit, keeping the line's settings    ? this help\n"
    "  v show the settings      Ctrl-U / Ctrl-D speed up / down   Ctrl-B type a speed\n"
    "  Ctrl-I data bits   Ctrl-Y parity   Ctrl-J stop bits   Ctrl-F flow control\n"
    "  d toggle DTR   r toggle RTS   p pulse DTR   b send a break\n"
    "  Ctrl-S send a file   Ctrl-R receive files   Ctrl-T send Ctrl-T itself";
const unsigned char ESCAPE_KEY = 0x14;  // Ctrl-T

constexpr unsigned char Ctrl(char letter)
{
    return static_cast<unsigned char>(letter & 0x1F);
}

// The speeds Ctrl-U and Ctrl-D step through.
const std::uint32_t SPEEDS[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
// How long p holds DTR off: long enough for a board's reset circuit.
const int PULSE_MS = 250;

std::uint32_t NextSpeed(std::uint32_t now, bool up)
{
    if (up) {
        for (std::uint32_t speed : SPEEDS)
            if (speed > now)
                return speed;
        return now;
    }
    std::uint32_t lower = now;
    for (std::uint32_t speed : SPEEDS)
        if (speed < now)
            lower = speed;
    return lower;
}

char NextParity(char now)
{
    static const char ORDER[] = "NEOMS";
    const char* at = std::strchr(ORDER, now);
    return at == nullptr || at[1] == '\0' ? 'N' : at[1];
}

LineFlow NextFlow(LineFlow now)
{
    return now == LineFlow::None ? LineFlow::RtsCts : now == LineFlow::RtsCts ? LineFlow::XonXoff : LineFlow::None;
}

// "sz -vv" and a file name as the words of a program run without a shell:
// a name typed at the prompt is one argument, whatever it holds.
std::vector<std::string> Words(const std::string& command)
{
    std::vector<std::string> words;
    std::stringstream in(command);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Runs `words` with the line as its standard input and output and the
// terminal as its standard error, and waits for it: the loop reads nothing
// of the line meanwhile. The line blocks for the program, as it expects.
// What to tell the user.
std::string RunTransfer(std::vector<std::string> words, int lineFd)
{
    if (words.empty())
        return "no command";
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    int blocking = 0;
    ioctl(lineFd, FIONBIO, &blocking);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(lineFd, 0);
        dup2(lineFd, 1);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "tqser: term: cannot run '%s': %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    const bool ran = pid > 0 && waitpid(pid, &status, 0) == pid;
    int nonBlocking = 1;
    ioctl(lineFd, FIONBIO, &nonBlocking);
    if (!ran)
        return std::string("cannot start '") + argv[0] + "'";
    if (WIFSIGNALED(status))
        return std::string("'") + argv[0] + "' was killed by " + strsignal(WTERMSIG(status));
    return std::string("'") + argv[0] + "' ended with status " + std::to_string(WEXITSTATUS(status));
}

struct TermOptions {
    std::string enter = "\r";
    bool crnl = false;
    bool echo = false;
    std::string sendCmd = "sz -vv";
    std::string receiveCmd = "rz -vv";
};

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
        if (!isatty(0) || tcgetattr(0, &m_saved) != 0)
            return;
        termios raw = m_saved;
        raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_cflag |= CS8;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        m_raw = tcsetattr(0, TCSANOW, &raw) == 0;
    }
    ~RawTerminal()
    {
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
        m_console.Watch(poller, lineRoom);
        m_log.Watch(poller);
    }
    End Serve(const Poller& poller, OutQueue& toLine) override
    {
        unsigned char keys[4096];
        const int n = m_console.Input(poller, keys, sizeof keys);
        if (n < 0)
            return End::InputEnded;
        std::string toDevice;
        const bool goOn = Keys(keys, static_cast<std::size_t>(n), &toDevice);
        toLine.Add(toDevice);
        m_log.AddSent(reinterpret_cast<const unsigned char*>(toDevice.data()), toDevice.size());
        m_log.Serve(poller);
        if (!m_console.Drain(poller))
            return End::LocalClosed;
        return goOn ? End::None : End::Done;
    }
    bool TakesFromLine() const override { return !m_console.Full(); }
    End FromLine(const unsigned char* data, std::size_t len) override
    {
        m_log.Add(data, len);
        if (m_hex || !m_opt.crnl) {
            Show(Traffic::FROM_DEVICE, data, len);
            return End::None;
        }
        std::string shown(reinterpret_cast<const char*>(data), len);
        for (char& c : shown)
            c = c == '\r' ? '\n' : c;
        Show(Traffic::FROM_DEVICE, reinterpret_cast<const unsigned char*>(shown.data()), len);
        return End::None;
    }
    int TickInMs(bool) const override
    {
        const int pulse = m_pulsing ? static_cast<int>(m_pulseEnd.RemainingMs()) : -1;
        return SoonerMs(SoonerMs(m_traffic.IdleInMs(), m_log.IdleInMs()), pulse);
    }
    End OnTick(bool) override
    {
        m_traffic.Idle();
        m_log.Idle();
        if (m_pulsing && m_pulseEnd.Expired()) {
            m_pulsing = false;
            m_link.Settings().SetModemLine(true, true);
            Status("DTR on again");
        }
        return End::None;
    }
    // Ctrl-T Ctrl-Q: the user wants the line left as it runs now.
    bool KeepLine() const { return m_keepLine; }
    void OnRunEnd() override
    {
        m_traffic.Finish();
        m_log.Finish();
        FreshLine();
    }

    // The tool's own lines never continue what the terminal shows.
    void FreshLine()
    {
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
            if (m_prompt != Prompt::None) {
                PromptKey(key);
                continue;
            }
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
        if (len > 0)
            m_midLine = m_hex ? false : data[len - 1] != '\n';
    }

    // What goes out is shown too when asked for.
    void Echo(const std::string& toDevice)
    {
        if (toDevice.empty() || !(m_hex || m_opt.echo))
            return;
        const auto* bytes = reinterpret_cast<const unsigned char*>(toDevice.data());
        if (m_hex) {
            m_traffic.Show(Traffic::TO_DEVICE, bytes, toDevice.size());
            return;
        }
        m_console.Out().Add(bytes, toDevice.size());
        m_midLine = toDevice.back() != '\n';
    }

    void Status(const std::string& text)
    {
        if (m_hex)
            m_traffic.Finish();
        FreshLine();
        Say("term", text);
    }

    enum class Prompt { None, Speed, SendFile };

    void Ask(Prompt prompt, const char* question)
    {
        m_prompt = prompt;
        m_typed.clear();
        Status(std::string(question) + " (Enter to take it, Esc to cancel)");
        m_console.Out().Add("> ");
        m_console.Finish();
    }

    // A key typed at a prompt: shown as typed, Enter takes the answer.
    void PromptKey(unsigned char key)
    {
        if (key == 0x1B || key == Ctrl('C')) {
            m_prompt = Prompt::None;
            return Status("cancelled");
        }
        if (key == 0x7F || key == 0x08) {
            if (!m_typed.empty()) {
                m_typed.pop_back();
                m_console.Out().Add("\b \b");
            }
            return m_console.Finish();
        }
        if (key != '\r' && key != '\n') {
            if (key >= 0x20) {
                m_typed.push_back(static_cast<char>(key));
                m_console.Out().Add(&key, 1);
                m_console.Finish();
            }
            return;
        }
        m_console.Out().Add("\n");
        const Prompt prompt = m_prompt;
        m_prompt = Prompt::None;
        if (prompt == Prompt::Speed) {
            long speed = 0;
            if (!ParseNumber(m_typed, 1, 0x7FFFFFFF, &speed))
                return Status("'" + m_typed + "' is not a speed");
            LineFraming want = m_link.Settings().Running();
            want.speed = static_cast<std::uint32_t>(speed);
            return Changed(want);
        }
        if (m_typed.empty())
            return Status("no file named");
        std::vector<std::string> words = Words(m_opt.sendCmd);
        words.push_back(m_typed);
        Transfer(std::move(words));
    }

    void Transfer(std::vector<std::string> words)
    {
        const int fd = m_link.SerialFd();
        if (fd < 0)
            return Status("file transfers run on serial lines only");
        std::string line;
        for (const std::string& word : words)
            line += (line.empty() ? "" : " ") + word;
        Status("running " + line);
        Status(RunTransfer(std::move(words), fd));
    }

    // Sets `want` on the line and says what it runs afterwards.
    void Changed(const LineFraming& want)
    {
        const LineFraming got = m_link.Settings().Set(want);
        Status((got == want ? "runs " : "the line refused it; runs ") + DescribeFraming(got));
    }

    // A change of the settings, by key.
    bool SettingKey(unsigned char key)
    {
        LineFraming want = m_link.Settings().Running();
        if (key == Ctrl('U') || key == Ctrl('D'))
            want.speed = NextSpeed(want.speed, key == Ctrl('U'));
        else if (key == Ctrl('I'))
            want.dataBits = want.dataBits >= 8 ? 5 : want.dataBits + 1;
        else if (key == Ctrl('Y'))
            want.parity = NextParity(want.parity);
        else if (key == Ctrl('J'))
            want.stopBits = want.stopBits == 1 ? 2 : 1;
        else if (key == Ctrl('F'))
            want.flow = NextFlow(want.flow);
        else
            return false;
        if (m_link.SerialFd() < 0)
            Status("no settings on this line");
        else
            Changed(want);
        return true;
    }

    // False when the key quits.
    bool Command(unsigned char key)
    {
        const int fd = m_link.SerialFd();
        bool on = false;
        if (SettingKey(key))
            return true;
        switch (key) {
        case 'q':
            return false;
        case Ctrl('Q'):
            m_keepLine = true;
            return false;
        case 'v':
            Status(fd >= 0 ? "runs " + m_link.Settings().Describe() : "no settings on this line");
            break;
        case Ctrl('B'):
            if (fd < 0)
                Status("no settings on this line");
            else
                Ask(Prompt::Speed, "speed in bits per second");
            break;
        case Ctrl('S'):
            if (fd < 0)
                Status("file transfers run on serial lines only");
            else
                Ask(Prompt::SendFile, "file to send");
            break;
        case Ctrl('R'):
            Transfer(Words(m_opt.receiveCmd));
            break;
        case 'p':
            if (fd >= 0 && m_link.Settings().SetModemLine(true, false)) {
                m_pulsing = true;
                m_pulseEnd = tq::CDeadline::InMs(PULSE_MS);
                Status("DTR off for " + std::to_string(PULSE_MS) + " ms");
            } else {
                Status("no DTR on this line");
            }
            break;
        case 'b':
            Status(fd >= 0 && SendBreak(fd) ? "break sent" : "no break on this line");
            break;
        case 'd':
        case 'r': {
            const char* name = key == 'd' ? "DTR" : "RTS";
            if (fd >= 0 && ToggleModemLine(fd, key == 'd' ? TIOCM_DTR : TIOCM_RTS, &on))
                Status(std::string(name) + (on ? " on" : " off"));
            else
                Status(std::string("no ") + name + " on this line");
            break;
        }
        default:
            Status(KEYS);
            break;
        }
        return true;
    }

    Console m_console;
    CDeviceLine& m_link;
    TermOptions m_opt;
    Traffic m_traffic;
    LogFile& m_log;
    bool m_hex;
    bool m_escaped = false;
    bool m_midLine = false;
    bool m_keepLine = false;
    Prompt m_prompt = Prompt::None;
    std::string m_typed;
    bool m_pulsing = false;
    tq::CDeadline m_pulseEnd = tq::CDeadline::InMs(0);
};

// "connected to serial device /dev/ttyUSB0 (/dev/serial/by-id/...),
// running 115200,N,8,1, no flow control; Ctrl-T ? lists the keys": what the
// line runs, read back.
std::string Banner(CDeviceLine& line, const CheckedDef& def)
{
    std::string text = "connected to " + line.Target();
    if (!def.path.empty())
        text += " (" + def.path + ")";
    if (line.SerialFd() >= 0)
        text += ", running " + line.Settings().Describe();
    return text + "; Ctrl-T ? lists the keys, Ctrl-T q quits";
}

}  // namespace

int RunTerm(Session& session, const Args& args)
{
    ParsedArgs parsed;
    DeviceArgs opt;
    const int early = ReadDeviceCommand("term", TERM_USAGE, session, args, &parsed, &opt);
    if (early >= 0)
        return early;
    TermOptions term;
    const std::string error = parsed.Has("--map") ? ParseMap(parsed.values["--map"], &term) : "";
    if (!error.empty())
        return Fail("term", error, EXIT_USAGE);
    term.echo = parsed.Has("--echo");
    if (parsed.Has("--send-cmd"))
        term.sendCmd = parsed.values["--send-cmd"];
    if (parsed.Has("--receive-cmd"))
        term.receiveCmd = parsed.values["--receive-cmd"];
    // The module's lines would land in the middle of what the line shows.
    if (!parsed.Has("--verbose"))
        session.QuietModule();
    LogFile log("term");
    std::string logError;
    if (!opt.log.empty() && !log.Open(opt.log, opt.hex, opt.timestamp, &logError, opt.logBoth))
        return Fail("term", logError, EXIT_FAILED);
    OpenedDevice opened("term", session, opt);
    if (!opened.Ok())
        return EXIT_FAILED;
    int status = EXIT_OK;
    {
        // Raw before the user is told to type: nothing typed is cooked or lost.
        RawTerminal raw;
        Say("term", Banner(opened.Line(), opt.def));
        TermSide side(session.Out(), opened.Line(), opt, term, log);
        status = PumpToEnd("term", opened.Line(), side, opt.reconnect, opened.StopFd(), "the terminal");
        if (side.KeepLine())
            opened.KeepAsSet();
    }
    Say("term", "done");
    return StatusAfterStop(status);
}
