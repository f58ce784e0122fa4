// demo: with no hardware and no privileges, a serial line over a
// pseudo-terminal and TCP and UDP peers on the loopback interface, each
// driven through the module as a host drives it.
#include <vector>

#include "commands/Demo.h"

#include "Deadline.h"
#include "EchoPeer.h"
#include "ISerBase.h"
#include "base/Report.h"
#include "line/Definition.h"
#include "line/DeviceLine.h"
#include "line/Devices.h"
#include "loop/Output.h"

namespace {

const char DEMO_USAGE[] =
    "usage: tqser demo\n"
    "Sets up a pseudo-terminal pair as a serial line (echo on the master\n"
    "side) and TCP and UDP echo peers on 127.0.0.1, opens a serial device\n"
    "pts/N:115200,N,8,1, a TCP client 127.0.0.1:PORT and a UDP sender\n"
    "u127.0.0.1:PORT through the module, sends each a text and 256 bytes of\n"
    "binary, and prints what went out, what came back and the round-trip\n"
    "times. Needs no hardware and no root. Exit status 0 when every check\n"
    "passed, 1 otherwise.\n";

const int REPLY_WAIT_MS = 3000;
const int NET_SLICE_MS = 200;

// Milliseconds since `startUs` on the deadline's clock, for the report.
double MsSince(long long startUs)
{
    return static_cast<double>(tq::NowUs() - startUs) / 1000.0;
}

struct Tally {
    int checks = 0;
    int failed = 0;
    bool Check(bool ok)
    {
        ++checks;
        failed += ok ? 0 : 1;
        return ok;
    }
};

// Reads until `want` bytes came back or the wait ran out.
std::vector<unsigned char> Collect(CDeviceLine& link, std::size_t want, const char** problem)
{
    std::vector<unsigned char> got;
    unsigned char buf[4096];
    const tq::CDeadline deadline = tq::CDeadline::InMs(REPLY_WAIT_MS);
    *problem = nullptr;
    while (got.size() < want && !deadline.Expired()) {
        int n = 0;
        const CDeviceLine::Got what = link.Read(buf, sizeof buf, NET_SLICE_MS, &n);
        if (what == CDeviceLine::Got::Failed || what == CDeviceLine::Got::PeerClosed) {
            *problem = what == CDeviceLine::Got::Failed ? "read failed" : "the peer closed the connection";
            return got;
        }
        got.insert(got.end(), buf, buf + n);
    }
    if (got.size() < want)
        *problem = "no complete reply in time";
    return got;
}

void Exchange(FILE* out, CDeviceLine& link, const std::vector<unsigned char>& msg, Tally* tally)
{
    std::fprintf(out, "  sent      %3zu bytes  %s\n", msg.size(), Printable(msg.data(), msg.size()).c_str());
    const long long start = tq::NowUs();
    if (!tally->Check(link.WriteWaiting(msg.data(), static_cast<int>(msg.size())))) {
        std::fprintf(out, "  FAILED    the write was refused\n");
        return;
    }
    const char* problem = nullptr;
    const std::vector<unsigned char> back = Collect(link, msg.size(), &problem);
    const double rtt = MsSince(start);
    std::fprintf(out, "  received  %3zu bytes  %s\n", back.size(), Printable(back.data(), back.size()).c_str());
    if (!tally->Check(problem == nullptr && back == msg))
        std::fprintf(out, "  FAILED    %s\n", problem != nullptr ? problem : "the reply differs from what was sent");
    else
        std::fprintf(out, "  ok        round trip %.2f ms\n", rtt);
}

std::vector<std::vector<unsigned char>> Messages(const std::string& label)
{
    const std::string text = "hello from tqser over " + label;
    std::vector<unsigned char> binary(256);
    for (std::size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<unsigned char>(i);
    return {std::vector<unsigned char>(text.begin(), text.end()), binary};
}

// Everything a host does with one device: get it, open it, talk, close it.
void Drive(FILE* out, ISerManager* manager, const std::string& label, const std::string& def, int type, Tally* tally)
{
    ISerBase* dev = manager->GetSer(def.c_str(), type);
    if (!tally->Check(dev != nullptr)) {
        std::fprintf(out, "  FAILED    the manager made no device for %s\n", def.c_str());
        return;
    }
    std::fprintf(out, "  device    %s  type %s  note %s\n", def.c_str(), Hex32(dev->GetType()).c_str(), dev->GetNote());
    const bool same = manager->GetSer(def.c_str(), type) == dev;
    if (!tally->Check(same))
        std::fprintf(out, "  FAILED    asking again gave another device\n");
    const long long start = tq::NowUs();
    if (!tally->Check(dev->Open(def.c_str()) == 1)) {
        std::fprintf(out, "  FAILED    %s\n", DescribeOpenFailure(type, def).c_str());
        return;
    }
    std::fprintf(out, "  opened    %s in %.2f ms\n", DescribeTarget(type, def).c_str(), MsSince(start));
    CDeviceLine link(dev, type, def);
    for (const auto& msg : Messages(label))
        Exchange(out, link, msg, tally);
    dev->Close();
    std::fflush(out);
}

void DemoSerial(FILE* out, ISerManager* manager, Tally* tally)
{
    std::string error;
    auto peer = kit::EchoPeer::Pty(&error);
    std::fprintf(out, "serial line: pseudo-terminal %s, echo on the master side\n",
                 peer ? peer->SlavePath().c_str() : "-");
    const std::string def = peer ? peer->Def("115200,N,8,1") : "";
    if (!tally->Check(!def.empty())) {
        std::fprintf(out, "  FAILED    %s\n", error.empty() ? "unexpected slave path" : error.c_str());
        return;
    }
    Drive(out, manager, "a serial line", def, 0, tally);
}

void DemoNet(FILE* out, ISerManager* manager, bool tcp, Tally* tally)
{
    std::string error;
    auto peer = tcp ? kit::EchoPeer::Tcp(&error) : kit::EchoPeer::Udp(&error);
    std::fprintf(out, "%s peer: 127.0.0.1 port %d, echo\n", tcp ? "TCP" : "UDP", peer ? peer->Port() : 0);
    if (!tally->Check(peer != nullptr)) {
        std::fprintf(out, "  FAILED    %s\n", error.c_str());
        return;
    }
    Drive(out, manager, tcp ? "TCP" : "UDP", peer->Def(), SER_KIND_NET + peer->Port(), tally);
}

}  // namespace

int RunDemo(Session& session, const Args& args)
{
    ParsedArgs parsed;
    kit::Module* module = nullptr;
    const int early = ReadCommand("demo", DEMO_USAGE, session, args, {}, Positional::None, &parsed, &module);
    if (early >= 0)
        return early;
    FILE* out = session.Out();
    std::fprintf(out, "module %s, version %d: %s\n", module->Path().c_str(), module->Version(), module->Note());
    Tally tally;
    ISerManager* manager = module->Manager();
    DemoSerial(out, manager, &tally);
    DemoNet(out, manager, true, &tally);
    DemoNet(out, manager, false, &tally);
    module->FreeManager();
    if (tally.failed == 0)
        std::fprintf(out, "demo: all %d checks passed\n", tally.checks);
    else
        std::fprintf(out, "demo: %d of %d checks FAILED\n", tally.failed, tally.checks);
    std::fflush(out);
    return tally.failed == 0 ? EXIT_OK : EXIT_FAILED;
}
