// cat: standard input to a device, the device to standard output.
#include "Cat.h"

#include <algorithm>
#include <chrono>

#include "Cli.h"
#include "Link.h"
#include "OpenedDevice.h"
#include "Output.h"
#include "Pump.h"
#include "Report.h"

namespace {

const char CAT_USAGE[] =
    "usage: tqser cat DEF [--timeout MS] [--hex] [--timestamp] [--reconnect]\n"
    "                 [--no-lock] [--type ID]\n"
    "Opens the device through the manager, copies standard input to it and\n"
    "what it sends to standard output, each byte as soon as it arrives, until\n"
    "input has ended and the device has been idle for the time-out; a TCP\n"
    "peer that closes also ends it. A device that fails or hangs up ends it\n"
    "with status 1.\n"
    "  --timeout MS   idle time after the end of input, default 1000\n"
    "  --hex          show the received bytes as a hex dump\n"
    "  --timestamp    start each chunk (each line with --hex) with the time\n"
    "  --reconnect    when the line goes away, wait for it to come back\n"
    "  --no-lock      do not take the serial line for this program alone\n"
    "  --type ID      request type for GetSer (see 'tqser id --help'); by\n"
    "                 default inferred from DEF as 'id' does\n"
    "DEF: NODE:SPEED,PARITY,BITS,STOP (ttyUSB0:115200,N,8,1; a bare node or\n"
    "/dev path means NODE:9600,N,8,1), or [u|b]A.B.C.D:PORT for TCP, UDP\n"
    "unicast or UDP broadcast.\n"
    "The module's diagnostic lines go to standard error (--quiet drops them).\n";

const int DEFAULT_IDLE_MS = 1000;
const long MAX_IDLE_MS = 3600000;

using Clock = std::chrono::steady_clock;

// Standard input to the device, the device to standard output; after the
// end of input, the idle time-out.
class CatSide : public Side {
public:
    CatSide(FILE* out, const DeviceArgs& opt, int idleMs)
        : m_traffic(out, opt.hex, opt.timestamp, false), m_idleMs(idleMs)
    {
    }

    int InFd() const override { return 0; }
    bool FromLocal(const unsigned char* data, std::size_t len, std::string* toDevice) override
    {
        m_last = Clock::now();
        toDevice->assign(reinterpret_cast<const char*>(data), len);
        return true;
    }
    bool FromDevice(const unsigned char* data, std::size_t len) override
    {
        m_last = Clock::now();
        return m_traffic.Show(Traffic::FROM_DEVICE, data, len);
    }
    bool OnInputEnd() override
    {
        m_inputEnded = true;
        m_last = Clock::now();
        return false;
    }
    int TickInMs() const override
    {
        const int idle = m_inputEnded ? std::max(0, m_idleMs - static_cast<int>(IdleMs())) : -1;
        const int hex = m_traffic.IdleInMs();
        return idle < 0 ? hex : hex < 0 ? idle : std::min(idle, hex);
    }
    bool OnTick() override
    {
        m_traffic.Idle();
        return !(m_inputEnded && IdleMs() >= m_idleMs);
    }
    void OnRunEnd() override { m_traffic.Finish(); }

private:
    long long IdleMs() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_last).count();
    }

    Traffic m_traffic;
    int m_idleMs;
    bool m_inputEnded = false;
    Clock::time_point m_last = Clock::now();
};

}  // namespace

int RunCat(Session& session, const Args& args)
{
    ParsedArgs parsed;
    DeviceArgs opt;
    const int early = ReadDeviceCommand("cat", CAT_USAGE, session, args, {{"--timeout", true}}, &parsed, &opt);
    if (early >= 0)
        return early;
    long idle = DEFAULT_IDLE_MS;
    if (parsed.Has("--timeout") && !ParseNumber(parsed.values["--timeout"], 0, MAX_IDLE_MS, &idle))
        return Fail("cat", "bad time-out '" + parsed.values["--timeout"] + "' for --timeout (0 to 3600000 ms)",
                    EXIT_USAGE);
    OpenedDevice opened("cat", session, opt);
    if (!opened.Ok())
        return EXIT_FAILED;
    CatSide side(session.Out(), opt, static_cast<int>(idle));
    return PumpToEnd("cat", opened.Line(), side, opt.reconnect, opened.StopFd(), "standard output");
}
