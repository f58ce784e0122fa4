// cat: standard input to a device, the device to standard output.
#include "Cat.h"


#include "Cli.h"
#include "Deadline.h"
#include "DeviceLine.h"
#include "OpenedDevice.h"
#include "Output.h"
#include "Pump.h"
#include "Report.h"
#include "Signals.h"
#include "Streams.h"

namespace {

const char CAT_USAGE[] =
    "usage: tqser cat DEF [--timeout MS] [--hex] [--timestamp] [--log FILE]\n"
    "                 [--flow none|rtscts|xonxoff] [--reconnect] [--no-lock] [--type ID]\n"
    "Opens the device through the manager, copies standard input to it and\n"
    "what it sends to standard output, each byte as soon as it arrives, until\n"
    "input has ended and the device has been idle for the time-out; a TCP\n"
    "peer that closes also ends it. A device that fails or hangs up ends it\n"
    "with status 1; SIGINT, SIGTERM or SIGHUP with 128 + the signal.\n"
    "  --timeout MS   idle time after the end of input, default 1000\n"
    "  --hex          show the received bytes as a hex dump\n"
    "  --timestamp    start each chunk (each line with --hex) with the time\n"
    "  --log FILE     append what the device sends to FILE, in the form shown\n"
    "  --flow F       flow control of a serial line: none (default), rtscts,\n"
    "                 xonxoff; set on the open line and read back\n"
    "  --reconnect    when the line goes away, wait for it to come back (a\n"
    "                 pseudo-terminal only through a link to it)\n"
    "  --no-lock      do not take the serial line for this program alone\n"
    "  --type ID      request type for GetSer (see 'tqser id --help'); by\n"
    "                 default inferred from DEF as 'id' does\n"
    "DEF: NODE:SPEED,PARITY,BITS,STOP (ttyUSB0:115200,N,8,1; a bare node or\n"
    "any path to it, links followed, means NODE:9600,N,8,1), or\n"
    "[u|b]A.B.C.D:PORT for TCP, UDP\n"
    "unicast or UDP broadcast, or NAME:PORT for TCP to a host name\n"
    "(plc.local:502), resolved to its IPv4 address first.\n"
    "The module's diagnostic lines go to standard error (--quiet drops them).\n";

// CAT_USAGE states this default in its text, so the two change together.
const int DEFAULT_IDLE_MS = 1000;
// One hour, written out again in CAT_USAGE's neighbour, the error text of RunCat. The limit also
// keeps the value well within an int for the cast there.
const long MAX_IDLE_MS = 3600000;

// Standard input to the device, the device to standard output; after the
// end of input, the idle time-out.
class CatSide : public Side {
public:
    CatSide(FILE* out, const DeviceArgs& opt, LogFile& log, int idleMs)
        : m_console(out), m_traffic(&m_console.Out(), opt.hex, opt.timestamp, false), m_log(log), m_idleMs(idleMs),
          m_idleEnd(tq::CDeadline::InMs(idleMs))
    {
    }

    // The console gets the limits of both directions: whether the line has room for more input,
    // and whether standard output has room for more of the line's bytes.
    void Watch(Poller& poller, bool lineRoom) override
    {
        m_console.Watch(poller, lineRoom, TakesFromLine());
        m_log.Watch(poller);
    }
    End Serve(const Poller& poller, OutQueue& toLine) override
    {
        unsigned char buf[65536];
        // Above 0 is a count of bytes, below 0 the end of input, 0 nothing this turn. The end
        // counts as activity too, so the device gets the full idle time after it.
        const int n = m_console.Input(poller, buf, sizeof buf);
        if (n != 0)
            Active();
        if (n > 0)
            toLine.Add(buf, static_cast<std::size_t>(n));
        // Once set it stays set, since a later turn that reads 0 must not undo the end of input.
        m_inputEnded = m_inputEnded || n < 0;
        m_log.Serve(poller);
        // Standard output is what cat is for, so failing to write it ends the run, while a bridge
        // only gives up its dump.
        return m_console.Drain(poller) ? End::None : End::LocalClosed;
    }
    // A full output holds the line back; nothing is dropped here.
    bool TakesFromLine() const override { return !m_console.Full(); }
    End FromLine(const unsigned char* data, std::size_t len) override
    {
        Active();
        // Puts the bytes, or their dump, into the console's queue, which Push below then tries to
        // write.
        m_traffic.Show(Traffic::FROM_DEVICE, data, len);
        m_log.Add(data, len);
        // Written in the turn that read it when the output has room for it.
        return m_console.Push() ? End::None : End::LocalClosed;
    }
    // -1 asks for no timer. With a time-out of 1000 ms and the last byte 300 ms ago, idle is about
    // 700, but only after the input has ended and both directions are empty.
    int TickInMs(bool lineIdle) const override
    {
        // Bytes still queued are waited for by their descriptors, not a timer.
        const int idle =
            m_inputEnded && lineIdle && m_console.OutEmpty() ? static_cast<int>(m_idleEnd.RemainingMs()) : -1;
        return SoonerMs(idle, SoonerMs(m_traffic.IdleInMs(), m_log.IdleInMs()));
    }
    End OnTick(bool lineIdle) override
    {
        m_traffic.Idle();
        m_log.Idle();
        // The idle time starts once the line has taken all.
        if (!lineIdle)
            Active();
        // The conditions are those of TickInMs plus the expired deadline. Change them together, or
        // the run wakes for nothing or sleeps past its end.
        return m_inputEnded && lineIdle && m_console.OutEmpty() && m_idleEnd.Expired() ? End::Done : End::None;
    }
    // The traffic is finished before the console, because it may still write to the console's
    // queue.
    void OnRunEnd() override
    {
        m_traffic.Finish();
        m_console.Finish();
        m_log.Finish();
    }

private:
    // The idle time starts again with each byte either way.
    void Active() { m_idleEnd = tq::CDeadline::InMs(m_idleMs); }

    // Must be declared before m_traffic, whose constructor takes the address of this console's
    // queue.
    Console m_console;
    Traffic m_traffic;
    LogFile& m_log;
    int m_idleMs;
    bool m_inputEnded = false;
    tq::CDeadline m_idleEnd;
};

}  // namespace

int RunCat(Session& session, const Args& args)
{
    ParsedArgs parsed;
    DeviceArgs opt;
    // A status of 0 or more means the command is already over; a negative one lets it go on.
    const int early = ReadDeviceCommand("cat", CAT_USAGE, session, args, {{"--timeout", true}}, &parsed, &opt);
    if (early >= 0)
        return early;
    long idle = DEFAULT_IDLE_MS;
    // 0 is allowed and ends the run as soon as the input has ended and both directions are empty.
    if (parsed.Has("--timeout") && !ParseNumber(parsed.values["--timeout"], 0, MAX_IDLE_MS, &idle))
        return Fail("cat", "bad time-out '" + parsed.values["--timeout"] + "' for --timeout (0 to 3600000 ms)",
                    EXIT_USAGE);
    LogFile log("cat");
    std::string error;
    // Opened before the device, so that a bad file name fails without touching the line.
    if (!opt.log.empty() && !log.Open(opt.log, opt.hex, opt.timestamp, &error))
        return Fail("cat", error, EXIT_FAILED);
    OpenedDevice opened("cat", session, opt);
    if (!opened.Ok())
        return EXIT_FAILED;
    // Declared after the log and the device, so it is destroyed first; it keeps a reference to the
    // log.
    CatSide side(session.Out(), opt, log, static_cast<int>(idle));
    // A script tells a cat that was stopped from one whose input ended.
    return StatusAfterStop(
        PumpToEnd("cat", opened.Line(), side, opt.reconnect, opened.StopFd(), "standard output"));
}
