// cat: standard input to a device, the device to standard output.
#include "commands/Cat.h"


#include "Deadline.h"
#include "base/Report.h"
#include "base/Signals.h"
#include "commands/LineStart.h"
#include "line/Definition.h"
#include "line/DeviceLine.h"
#include "line/OpenedDevice.h"
#include "loop/Output.h"
#include "loop/Pump.h"
#include "loop/Streams.h"

#include "FileStat.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdio>

namespace {

const char CAT_USAGE[] =
    "usage: tqser cat DEF [SPEED [FRAMING]] [--timeout MS] [-b RATE] [-d BITS]\n"
    "                 [-p PARITY] [-s STOP] [-f n|h|x] [--hex] [--timestamp]\n"
    "                 [--log FILE [--log-both]] [--lower-dtr] [--lower-rts]\n"
    "                 [--no-reset] [--reconnect] [--no-lock] [--type ID]\n"
    "Opens the device through the manager, copies standard input to it and\n"
    "what it sends to standard output, each byte as soon as it arrives, until\n"
    "input has ended and the device has been idle for the time-out; a TCP\n"
    "peer that closes also ends it. A device that fails or hangs up ends it\n"
    "with status 1; SIGINT, SIGTERM or SIGHUP with 128 + the signal. A\n"
    "standard error that is a terminal (not the one the data goes to) shows\n"
    "the bytes sent and received and the rate, once a second while they move.\n"
    "  --timeout MS   idle time after the end of input, default 1000\n"
    "  --hex          show the received bytes as a hex dump\n"
    "  --timestamp    start each chunk (each line with --hex) with the time\n"
    "  --log FILE     append what the device sends to FILE, in the form shown\n"
    "  --log-both     --log records standard input's bytes too, '>' to the\n"
    "                 device, '<' from it\n"
    "  -b, --baud RATE   the line's speed, over DEF's (also -d, --databits 5..8;\n"
    "                 -p, --parity n|o|e|m|s or none|odd|even|mark|space;\n"
    "                 -s, --stopbits 1|2)\n"
    "  -f, --flow F   flow control of a serial line: none (default), rtscts,\n"
    "                 xonxoff (n, h, x); set on the open line and read back\n"
    "  --lower-dtr, --lower-rts  DTR or RTS off once the line is open\n"
    "  --no-reset     leave the line as cat set it (by default its settings,\n"
    "                 DTR and RTS are put back as they were found)\n"
    "  --reconnect    when the line goes away, wait for it to come back (a\n"
    "                 pseudo-terminal only through a link to it); after the\n"
    "                 end of input for the time-out at most, then ending as\n"
    "                 without --reconnect\n"
    "  --no-lock      do not take the serial line for this program alone\n"
    "  --type ID      request type for GetSer (see 'tqser id --help'); by\n"
    "                 default inferred from DEF as 'id' does\n"
    "DEF: NODE:SPEED,PARITY,BITS,STOP (ttyUSB0:115200,N,8,1; a bare node or\n"
    "any path to it, links followed, means NODE:9600,N,8,1), or\n"
    "[u|b]A.B.C.D:PORT for TCP, UDP\n"
    "unicast or UDP broadcast, or NAME:PORT for TCP to a host name\n"
    "(plc.local:502), resolved to its IPv4 address first.\n"
    "The module's diagnostic lines go to standard error (--quiet drops them).\n";

const int DEFAULT_IDLE_MS = 1000;
const long MAX_IDLE_MS = 3600000;
const int PROGRESS_EVERY_MS = 1000;

// "512 B", "9.5 KiB", "115 KiB", "1.2 MiB".
std::string Amount(double bytes)
{
    static const char* const UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    for (; bytes >= 1024 && unit < 4; ++unit)
        bytes /= 1024;
    char buf[32];
    std::snprintf(buf, sizeof buf, unit > 0 && bytes < 10 ? "%.1f %s" : "%.0f %s", bytes,
                  UNITS[unit]);
    return buf;
}

// The bytes shown on a terminal would be broken by a line rewritten over
// them: only a terminal that does not show the data gets one.
bool ProgressWanted(int dataFd)
{
    if (isatty(2) != 1)
        return false;
    compat::FileStat err;
    compat::FileStat data;
    return isatty(dataFd) != 1 || compat::StatFd(2, &err) != 0 ||
           compat::StatFd(dataFd, &data) != 0 || err.st_rdev != data.st_rdev;
}

// A long transfer's count on a terminal's standard error: one line,
// rewritten in place about once a second while bytes move, the busier
// direction's rate over that second. Each movement after a pause starts
// one tick; nothing moving, nothing wakes the loop.
class Progress {
public:
    explicit Progress(bool on) : m_on(on) {}

    void Received(std::size_t len)
    {
        Moved();
        m_received += len;
    }
    void SentUpTo(unsigned long long total)
    {
        if (total == m_sent)
            return;
        Moved();
        m_sent = total;
    }
    int InMs() const { return m_due ? static_cast<int>(m_next.RemainingMs()) : -1; }
    void Tick()
    {
        if (!m_due || !m_next.Expired())
            return;
        m_due = false;
        m_rate = RateSince(m_windowUs, m_windowSent, m_windowReceived);
        Show();
    }
    // The run ends: its line gets its last figures, the rate over the
    // whole run (a short one keeps its last second's), and a newline, so
    // that what follows starts a line of its own.
    void Finish()
    {
        m_due = false;
        m_running = false;
        if (m_width == 0)
            return;
        if (m_lastUs - m_runUs >= 500000)
            m_rate = RateSince(m_runUs, m_runSent, m_runReceived, m_lastUs);
        Show();
        std::fputs("\n", stderr);
        m_width = 0;
    }

private:
    void Moved()
    {
        if (!m_on)
            return;
        const long long now = tq::NowUs();
        if (!m_running) {
            m_running = true;
            m_runUs = now;
            m_runSent = m_sent;
            m_runReceived = m_received;
        }
        m_lastUs = now;
        if (m_due)
            return;
        m_due = true;
        m_next = tq::CDeadline::InMs(PROGRESS_EVERY_MS);
        m_windowUs = now;
        m_windowSent = m_sent;
        m_windowReceived = m_received;
    }
    double RateSince(long long fromUs, unsigned long long sent, unsigned long long received,
                     long long toUs = 0) const
    {
        const long long us = (toUs != 0 ? toUs : tq::NowUs()) - fromUs;
        const unsigned long long busier =
            m_sent - sent > m_received - received ? m_sent - sent : m_received - received;
        return us > 0 ? static_cast<double>(busier) * 1e6 / static_cast<double>(us) : 0;
    }
    void Show()
    {
        const std::string text = "sent " + Amount(m_sent) + ", received " + Amount(m_received) +
                                 ", " + Amount(m_rate) + "/s";
        // Spaces over what a longer line before left.
        const std::size_t pad = m_width > text.size() ? m_width - text.size() : 0;
        std::fflush(stdout);
        std::fprintf(stderr, "\r%s%*s", text.c_str(), static_cast<int>(pad), "");
        m_width = text.size();
    }

    bool m_on;
    unsigned long long m_sent = 0;
    unsigned long long m_received = 0;
    // A tick is due at m_next for the window that began at m_windowUs.
    bool m_due = false;
    tq::CDeadline m_next = tq::CDeadline::InMs(0);
    long long m_windowUs = 0;
    unsigned long long m_windowSent = 0;
    unsigned long long m_windowReceived = 0;
    // Since the first byte of this run to the last.
    bool m_running = false;
    long long m_runUs = 0;
    long long m_lastUs = 0;
    unsigned long long m_runSent = 0;
    unsigned long long m_runReceived = 0;
    double m_rate = 0;
    std::size_t m_width = 0;
};

// What the wait for a lost line watches once input has ended: the stop
// descriptor and a timer of the idle time, in one descriptor (an epoll
// set) that the wait polls as it would the stop descriptor alone.
class GiveUp {
public:
    explicit GiveUp(int stopFd)
        : m_set(epoll_create1(EPOLL_CLOEXEC)),
          m_timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK))
    {
        m_ok = m_set >= 0 && m_timer >= 0 && Add(stopFd) && Add(m_timer);
    }
    ~GiveUp()
    {
        for (int fd : {m_set, m_timer})
            if (fd >= 0)
                close(fd);
    }
    GiveUp(const GiveUp&) = delete;
    GiveUp& operator=(const GiveUp&) = delete;

    // -1 without it: the wait is the stop descriptor's alone, as before.
    int Fd() const { return m_ok ? m_set : -1; }
    // Setting the timer again also forgets that it fired.
    void Arm(int ms) { Set(ms > 0 ? ms * 1000000LL : 1); }
    void Disarm() { Set(0); }
    bool Fired() const
    {
        pollfd pfd = {m_timer, POLLIN, 0};
        return m_ok && poll(&pfd, 1, 0) > 0;
    }

private:
    bool Add(int fd)
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        return epoll_ctl(m_set, EPOLL_CTL_ADD, fd, &event) == 0;
    }
    void Set(long long ns)
    {
        if (!m_ok)
            return;
        itimerspec when{};
        when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000LL);
        when.it_value.tv_nsec = static_cast<long>(ns % 1000000000LL);
        timerfd_settime(m_timer, 0, &when, nullptr);
    }

    int m_set;
    int m_timer;
    bool m_ok = false;
};

// Standard input to the device, the device to standard output; after the
// end of input, the idle time-out.
class CatSide : public Side {
public:
    CatSide(FILE* out, const DeviceArgs& opt, LogFile& log, int idleMs, GiveUp* giveUp)
        : m_console(out), m_traffic(&m_console.Out(), opt.hex, opt.timestamp, false), m_log(log),
          m_idleMs(idleMs), m_idleEnd(tq::CDeadline::InMs(idleMs)),
          m_progress(out != nullptr && ProgressWanted(fileno(out))), m_giveUp(giveUp)
    {
    }

    void Watch(Poller& poller, bool lineRoom) override
    {
        m_console.Watch(poller, lineRoom, TakesFromLine());
        m_log.Watch(poller);
    }
    End Serve(const Poller& poller, OutQueue& toLine) override
    {
        // What the last turns queued and the line took is what was sent.
        m_progress.SentUpTo(m_queued - toLine.Size());
        unsigned char buf[65536];
        const int n = m_console.Input(poller, buf, sizeof buf);
        if (n != 0)
            Active();
        if (n > 0) {
            toLine.Add(buf, static_cast<std::size_t>(n));
            m_log.AddSent(buf, static_cast<std::size_t>(n));
            m_queued += static_cast<unsigned>(n);
        }
        m_inputEnded = m_inputEnded || n < 0;
        m_log.Serve(poller);
        return Asked(m_console.Drain(poller) ? End::None : End::LocalClosed);
    }
    bool TakesFromLine() const override { return !m_console.Full(); }
    End FromLine(const unsigned char* data, std::size_t len) override
    {
        Active();
        m_progress.Received(len);
        m_traffic.Show(Traffic::FROM_DEVICE, data, len);
        m_log.Add(data, len);
        // Written in the turn that read it when the output has room for it.
        return Asked(m_console.Push() ? End::None : End::LocalClosed);
    }
    int TickInMs(bool lineIdle) const override
    {
        // Bytes still queued are waited for by their descriptors, not a timer.
        const int idle =
            m_inputEnded && lineIdle && m_console.OutEmpty() ? static_cast<int>(m_idleEnd.RemainingMs()) : -1;
        return SoonerMs(SoonerMs(idle, m_progress.InMs()),
                        SoonerMs(m_traffic.IdleInMs(), m_log.IdleInMs()));
    }
    End OnTick(bool lineIdle) override
    {
        m_traffic.Idle();
        m_log.Idle();
        if (lineIdle)
            m_progress.SentUpTo(m_queued);
        m_progress.Tick();
        // The idle time starts once the line has taken all.
        if (!lineIdle)
            Active();
        return Asked(m_inputEnded && lineIdle && m_console.OutEmpty() && m_idleEnd.Expired()
                         ? End::Done
                         : End::None);
    }
    void OnRunEnd() override
    {
        m_traffic.Finish();
        m_console.Finish();
        m_log.Finish();
        // Before the lost line is said.
        m_progress.Finish();
        // A line waited for after the end of input is waited for as long
        // as the idle time: nothing is left to send it. A run this side
        // ended is the command's end, and waits for nothing.
        if (m_giveUp != nullptr) {
            if (m_inputEnded && !m_ended)
                m_giveUp->Arm(m_idleMs);
            else
                m_giveUp->Disarm();
        }
    }

private:
    // An end this side asks for is the command's, not the line's.
    End Asked(End end)
    {
        m_ended = m_ended || end != End::None;
        return end;
    }
    // The idle time starts again with each byte either way.
    void Active() { m_idleEnd = tq::CDeadline::InMs(m_idleMs); }

    Console m_console;
    Traffic m_traffic;
    LogFile& m_log;
    int m_idleMs;
    bool m_inputEnded = false;
    bool m_ended = false;
    tq::CDeadline m_idleEnd;
    // Every byte read from input, queued for the line.
    unsigned long long m_queued = 0;
    Progress m_progress;
    GiveUp* m_giveUp;
};

}  // namespace

int RunCat(Session& session, const Args& args)
{
    ParsedArgs parsed;
    DeviceArgs opt;
    const int early = ReadDeviceCommand("cat", CAT_USAGE, session, args, &parsed, &opt);
    if (early >= 0)
        return early;
    long idle = DEFAULT_IDLE_MS;
    if (parsed.Has("--timeout") && !ParseNumber(parsed.values["--timeout"], 0, MAX_IDLE_MS, &idle))
        return Fail("cat", "bad time-out '" + parsed.values["--timeout"] + "' for --timeout (0 to 3600000 ms)",
                    EXIT_USAGE);
    LogFile log("cat");
    const std::unique_ptr<OpenedDevice> line = OpenLogThenLine("cat", session, opt, log);
    if (!line)
        return EXIT_FAILED;
    OpenedDevice& opened = *line;
    std::unique_ptr<GiveUp> giveUp(opt.reconnect ? new GiveUp(opened.StopFd()) : nullptr);
    CatSide side(session.Out(), opt, log, static_cast<int>(idle), giveUp.get());
    const int status = PumpToEnd("cat", opened.Line(), side, opt.reconnect, opened.StopFd(),
                                 "standard output", giveUp ? giveUp->Fd() : -1);
    if (giveUp && giveUp->Fired() && StopSignal() == 0)
        Say("cat", opened.Line().Target() + " did not come back within " + std::to_string(idle) +
                       " ms of the end of input");
    // A script tells a cat that was stopped from one whose input ended.
    return StatusAfterStop(status);
}
