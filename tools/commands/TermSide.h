/*
 * Connects a user's keyboard and screen to an open line as one side of the pump. Serve reads keys,
 * takes out the commands that follow the escape key, and queues the rest for the line; FromLine
 * passes received bytes to the log and the screen. Commands change the line's settings through the
 * link, open a prompt that captures the next keys, or run a transfer program while the pump waits.
 * The tool's messages go through Status, which first finishes the pending output. Timed work, such
 * as the end of a DTR pulse, is announced by TickInMs and done in OnTick.
 */
#ifndef TQSER_TOOL_TERMSIDE_H
#define TQSER_TOOL_TERMSIDE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/ioctl.h>
#include <vector>

#include "base/Report.h"
#include "commands/TermKeys.h"
#include "line/Definition.h"
#include "line/DeviceLine.h"
#include "line/SerialLine.h"
#include "loop/Output.h"
#include "loop/Pump.h"
#include "loop/Streams.h"

struct TermOptions {
    // The bytes that replace a typed CR on the way to the device.
    std::string enter = "\r";
    // Affects the screen and not the log, and has no effect in hex mode.
    bool crnl = false;
    bool echo = false;
    std::string sendCmd = "sz -vv";
    std::string receiveCmd = "rz -vv";
};

// The terminal's side of the pump: keys to the line (the escape key's
// commands taken out), the line to the screen and the log.
class TermSide : public Side {
public:
    // link and log are kept as references and must outlive this object. m_traffic is given the
    // address of the console's output queue, so m_console has to be declared, and thereby
    // constructed, before it.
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
        // A negative count ends the session; zero means no keys this time, and the log and screen
        // are still served below.
        const int n = m_console.Input(poller, keys, sizeof keys);
        if (n < 0)
            return End::InputEnded;
        std::string toDevice;
        // toDevice is filled even when a key quits, so what was typed before Ctrl-T q in the same
        // read is still queued and logged.
        const bool goOn = Keys(keys, static_cast<std::size_t>(n), &toDevice);
        toLine.Add(toDevice);
        m_log.AddSent(reinterpret_cast<const unsigned char*>(toDevice.data()), toDevice.size());
        m_log.Serve(poller);
        // A screen that can no longer be written to is reported ahead of a quit key from the same
        // round.
        if (!m_console.Drain(poller))
            return End::LocalClosed;
        return goOn ? End::None : End::Done;
    }
    // While the screen's queue is full the answer is false, which keeps a fast device from growing
    // it without bound.
    bool TakesFromLine() const override { return !m_console.Full(); }
    End FromLine(const unsigned char* data, std::size_t len) override
    {
        // The log gets the bytes as received, before CR is replaced for the screen.
        m_log.Add(data, len);
        if (m_hex || !m_opt.crnl) {
            Show(Traffic::FROM_DEVICE, data, len);
            return End::None;
        }
        std::string shown(reinterpret_cast<const char*>(data), len);
        // One byte for one, so len still fits: "ok\r" is shown as "ok\n".
        for (char& c : shown)
            c = c == '\r' ? '\n' : c;
        Show(Traffic::FROM_DEVICE, reinterpret_cast<const unsigned char*>(shown.data()), len);
        return End::None;
    }
    int TickInMs(bool) const override
    {
        // -1 stands for no pulse pending; the result is then settled by the traffic and log
        // timers.
        const int pulse = m_pulsing ? static_cast<int>(m_pulseEnd.RemainingMs()) : -1;
        return SoonerMs(SoonerMs(m_traffic.IdleInMs(), m_log.IdleInMs()), pulse);
    }
    End OnTick(bool) override
    {
        m_traffic.Idle();
        m_log.Idle();
        // The pulse is timed here rather than slept through, so data keeps flowing while DTR is
        // off. DTR ends up on even if it was off before the pulse.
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
        // The newline is added when the last thing shown left the cursor within a line, so no
        // blank line appears otherwise.
        if (m_midLine)
            m_console.Out().Add("\n");
        m_midLine = false;
        m_console.Finish();
    }

private:
    // False when a key quits.
    bool Keys(const unsigned char* data, std::size_t len, std::string* toDevice)
    {
        // The prompt and escape states are members, so Ctrl-T and its command key may arrive in
        // different reads. With default options the bytes 61 14 14 0D become 61 14 0D: the first
        // 14 escapes, the second is sent as itself.
        for (std::size_t i = 0; i < len; ++i) {
            const unsigned char key = data[i];
            // An open prompt comes before the escape key: no key reaches the device until the
            // prompt is answered or cancelled.
            if (m_prompt != Prompt::None) {
                PromptKey(key);
                continue;
            }
            if (m_escaped) {
                // Cleared before the command runs, so one Ctrl-T covers one key whatever the
                // command does.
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
        // An empty chunk leaves the state alone. A hex dump never counts as an unfinished line
        // here, as Status finishes it through m_traffic.
        if (len > 0)
            m_midLine = m_hex ? false : data[len - 1] != '\n';
    }

    // What goes out is shown too when asked for.
    void Echo(const std::string& toDevice)
    {
        // In hex mode sent bytes are shown even without --echo; plain text needs the option.
        if (toDevice.empty() || !(m_hex || m_opt.echo))
            return;
        const auto* bytes = reinterpret_cast<const unsigned char*>(toDevice.data());
        if (m_hex) {
            m_traffic.Show(Traffic::TO_DEVICE, bytes, toDevice.size());
            return;
        }
        m_console.Out().Add(bytes, toDevice.size());
        // With the default Enter the echo ends in CR, not a newline, so the cursor still counts as
        // within a line.
        m_midLine = toDevice.back() != '\n';
    }

    void Status(const std::string& text)
    {
        // Order matters: the unfinished dump line first, then the console's queue, then the
        // message, which Say prints without going through that queue.
        if (m_hex)
            m_traffic.Finish();
        FreshLine();
        Say("term", text);
    }

    // None means that keys go to the line; the other values name the question whose answer m_typed
    // is collecting.
    enum class Prompt { None, Speed, SendFile };

    void Ask(Prompt prompt, const char* question)
    {
        m_prompt = prompt;
        // Drops what is left of an earlier answer, since cancelling does not clear it.
        m_typed.clear();
        Status(std::string(question) + " (Enter to take it, Esc to cancel)");
        m_console.Out().Add("> ");
        m_console.Finish();
    }

    // A key typed at a prompt: shown as typed, Enter takes the answer.
    void PromptKey(unsigned char key)
    {
        // Ctrl-C is an ordinary byte in raw mode, so it has to be recognised here to cancel.
        if (key == 0x1B || key == Ctrl('C')) {
            m_prompt = Prompt::None;
            return Status("cancelled");
        }
        if (key == 0x7F || key == 0x08) {
            if (!m_typed.empty()) {
                m_typed.pop_back();
                // Steps back, overwrites the character with a blank and steps back again; with
                // nothing typed, the prompt itself is not eaten.
                m_console.Out().Add("\b \b");
            }
            return m_console.Finish();
        }
        if (key != '\r' && key != '\n') {
            // Other control keys are ignored, Ctrl-T among them. Bytes from 0x80 up are taken, so
            // file names need not be ASCII.
            if (key >= 0x20) {
                m_typed.push_back(static_cast<char>(key));
                m_console.Out().Add(&key, 1);
                m_console.Finish();
            }
            return;
        }
        m_console.Out().Add("\n");
        const Prompt prompt = m_prompt;
        // Closed before the answer is acted on, so that whichever return follows, the next key
        // goes to the line again.
        m_prompt = Prompt::None;
        if (prompt == Prompt::Speed) {
            long speed = 0;
            // The upper bound keeps the number within the 32-bit speed field, and 0 is refused.
            if (!ParseNumber(m_typed, 1, 0x7FFFFFFF, &speed))
                return Status("'" + m_typed + "' is not a speed");
            // Starts from what the line runs now, so that the speed alone changes.
            LineFraming want = m_link.Settings().Running();
            want.speed = static_cast<std::uint32_t>(speed);
            return Changed(want);
        }
        if (m_typed.empty())
            return Status("no file named");
        // "sz -vv" and the answer "my file.bin" make three words, the last with its blank intact,
        // because the name is added after the split.
        std::vector<std::string> words = Words(m_opt.sendCmd);
        words.push_back(m_typed);
        Transfer(std::move(words));
    }

    void Transfer(std::vector<std::string> words)
    {
        // Checked here as well as before the file prompt, because Ctrl-R comes straight to this
        // method.
        const int fd = m_link.SerialFd();
        if (fd < 0)
            return Status("file transfers run on serial lines only");
        std::string line;
        for (const std::string& word : words)
            line += (line.empty() ? "" : " ") + word;
        // Status empties the screen's queue before RunTransfer blocks, so the program's own
        // messages follow what was already shown.
        Status("running " + line);
        Status(RunTransfer(std::move(words), fd));
    }

    // Sets `want` on the line and says what it runs afterwards.
    void Changed(const LineFraming& want)
    {
        // Set returns what the line runs afterwards. Any difference from the wish, not just in the
        // changed field, is reported as a refusal together with the actual settings.
        const LineFraming got = m_link.Settings().Set(want);
        Status((got == want ? "runs " : "the line refused it; runs ") + DescribeFraming(got));
    }

    // A change of the settings, by key.
    bool SettingKey(unsigned char key)
    {
        // Works on a copy of the running settings and changes one field. Data bits go 5, 6, 7, 8
        // and back to 5; stop bits switch between 1 and 2.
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
        // Tested after the key is recognised, so a setting key on a line without settings gets
        // this answer and not the key list.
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
        // Setting keys are tried first; false means that the key was not one of them, not that a
        // change failed.
        if (SettingKey(key))
            return true;
        switch (key) {
        case 'q':
            return false;
        case Ctrl('Q'):
            // Read by RunTerm through KeepLine once the pump has ended.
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
            // DTR goes off here and OnTick puts it back after PULSE_MS. Pressing p again during a
            // pulse sets a new deadline, which lengthens it.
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
            // on is filled in by the toggle and used for the message when that succeeded.
            if (fd >= 0 && ToggleModemLine(fd, key == 'd' ? TIOCM_DTR : TIOCM_RTS, &on))
                Status(std::string(name) + (on ? " on" : " off"));
            else
                Status(std::string("no ") + name + " on this line");
            break;
        }
        default:
            // Covers ? as well as unknown keys; neither is sent to the device.
            Status(TERM_KEYS);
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
    // True while the last thing shown did not end in a newline; FreshLine clears it.
    bool m_midLine = false;
    bool m_keepLine = false;
    Prompt m_prompt = Prompt::None;
    std::string m_typed;
    bool m_pulsing = false;
    // Has a meaning while m_pulsing is set; the initial value is a placeholder.
    tq::CDeadline m_pulseEnd = tq::CDeadline::InMs(0);
};

#endif
