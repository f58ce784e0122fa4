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

namespace {

const char TERM_USAGE[] =
    "usage: tqser term DEF [--map MAP] [--echo] [--hex] [--timestamp]\n"
    "                  [--reconnect] [--no-lock] [--type ID]\n"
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
    "  --reconnect    when the line goes away, wait for it to come back\n"
    "  --no-lock      do not take the serial line for this program alone\n"
    "  --type ID      request type for GetSer (see 'tqser id --help')\n";

const char KEYS[] =
    "Ctrl-T then: q quit, ? this help, b break, d DTR, r RTS, Ctrl-T itself";
const unsigned char ESCAPE_KEY = 0x14;  // Ctrl-T

struct TermOptions {
    std::string enter = "\r";
    bool crnl = false;
    bool echo = false;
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
    TermSide(FILE* out, Link& link, const DeviceArgs& dev, const TermOptions& opt)
        : m_out(out), m_link(link), m_opt(opt), m_traffic(out, dev.hex, dev.timestamp, dev.hex), m_hex(dev.hex)
    {
    }

    int InFd() const override { return 0; }
    bool FromLocal(const unsigned char* data, std::size_t len, std::string* toDevice) override
    {
        for (std::size_t i = 0; i < len; ++i) {
            const unsigned char key = data[i];
            if (m_escaped) {
                m_escaped = false;
                if (key == ESCAPE_KEY)
                    toDevice->push_back(static_cast<char>(key));
                else if (!Command(key))
                    return Send(toDevice), false;
                continue;
            }
            if (key == ESCAPE_KEY)
                m_escaped = true;
            else if (key == '\r')
                *toDevice += m_opt.enter;
            else
                toDevice->push_back(static_cast<char>(key));
        }
        return Send(toDevice), true;
    }
    bool FromDevice(const unsigned char* data, std::size_t len) override
    {
        if (m_hex || !m_opt.crnl)
            return m_traffic.Show(Traffic::FROM_DEVICE, data, len);
        std::string shown(reinterpret_cast<const char*>(data), len);
        for (char& c : shown)
            c = c == '\r' ? '\n' : c;
        return m_traffic.Show(Traffic::FROM_DEVICE, reinterpret_cast<const unsigned char*>(shown.data()), len);
    }
    int TickInMs() const override { return m_traffic.IdleInMs(); }
    bool OnTick() override
    {
        m_traffic.Idle();
        return true;
    }
    void OnRunEnd() override { m_traffic.Finish(); }

private:
    // What goes out is shown too when asked for.
    void Send(const std::string* toDevice)
    {
        if (toDevice->empty())
            return;
        const auto* bytes = reinterpret_cast<const unsigned char*>(toDevice->data());
        if (m_hex)
            m_traffic.Show(Traffic::TO_DEVICE, bytes, toDevice->size());
        else if (m_opt.echo)
            WriteAll(m_out, bytes, toDevice->size());
    }

    // False when the key quits.
    bool Command(unsigned char key)
    {
        const int fd = m_link.SerialFd();
        bool on = false;
        switch (key) {
        case 'q':
            return false;
        case 'b':
            Say("term", fd >= 0 && SendBreak(fd) ? "break sent" : "no break on this line");
            break;
        case 'd':
        case 'r': {
            const char* name = key == 'd' ? "DTR" : "RTS";
            if (fd >= 0 && ToggleModemLine(fd, key == 'd' ? TIOCM_DTR : TIOCM_RTS, &on))
                Say("term", std::string(name) + (on ? " on" : " off"));
            else
                Say("term", std::string("no ") + name + " on this line");
            break;
        }
        default:
            Say("term", KEYS);
            break;
        }
        return true;
    }

    FILE* m_out;
    Link& m_link;
    TermOptions m_opt;
    Traffic m_traffic;
    bool m_hex;
    bool m_escaped = false;
};

}  // namespace

int RunTerm(Session& session, const Args& args)
{
    ParsedArgs parsed;
    DeviceArgs opt;
    const int early = ReadDeviceCommand("term", TERM_USAGE, session, args, {{"--map", true}, {"--echo", false}},
                                        &parsed, &opt);
    if (early >= 0)
        return early;
    TermOptions term;
    const std::string error = parsed.Has("--map") ? ParseMap(parsed.values["--map"], &term) : "";
    if (!error.empty())
        return Fail("term", error, EXIT_USAGE);
    term.echo = parsed.Has("--echo");
    OpenedDevice opened("term", session, opt);
    if (!opened.Ok())
        return EXIT_FAILED;
    int status = EXIT_OK;
    {
        // Raw before the user is told to type: nothing typed is cooked or lost.
        RawTerminal raw;
        Say("term", "connected to " + opened.Line().Target() + "; " + KEYS);
        TermSide side(session.Out(), opened.Line(), opt, term);
        status = PumpToEnd("term", opened.Line(), side, opt.reconnect, opened.StopFd(), "the terminal");
    }
    Say("term", "done");
    return status;
}
