// The bridge's Telnet COM-PORT-OPTION layer: client bytes in arbitrary
// pieces. What goes to the line is never more than came in, and every
// answer to the client is well-formed Telnet (each IAC starts a command or
// doubles a data byte; each subnegotiation ends).
#include <string>

#include "FuzzInput.h"
#include "telnet/Rfc2217.h"

namespace {

using namespace rfc2217;

// Every nonzero setting is accepted and stored, and zero changes nothing. Both return the value
// now in force: SetBaud(0) on a new Port gives 9600, and SetBaud(19200) stores and gives 19200.
class Port : public IComPort {
public:
    std::uint32_t SetBaud(std::uint32_t baud) override { return baud ? m_baud = baud : m_baud; }
    unsigned char SetDataSize(unsigned char v) override { return v ? m_size = v : m_size; }
    unsigned char SetParity(unsigned char v) override { return v ? m_parity = v : m_parity; }
    unsigned char SetStopSize(unsigned char v) override { return v ? m_stop = v : m_stop; }
    unsigned char SetFlow(unsigned char v) override { return v ? m_flow = v : m_flow; }
    bool SetModemLine(bool, bool) override { return false; }
    bool ModemLine(bool) override { return true; }
    void SetBreak(bool on) override { m_break = on; }
    bool BreakOn() override { return m_break; }
    void Purge(unsigned char which) override { FUZZ_CHECK(which >= 1 && which <= 3); }
    unsigned char ModemState() override { return 0xB0; }

    std::uint32_t m_baud = 9600;
    unsigned char m_size = 8, m_parity = 1, m_stop = 1, m_flow = 1;
    bool m_break = false;
};

// Walks the collected answers once, stepping over each command whole, and aborts on the first
// malformed one. It needs the complete output, because a command cut at the end fails the bounds
// checks.
void CheckTelnet(const std::string& out)
{
    bool inSub = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (static_cast<unsigned char>(out[i]) != IAC)
            continue;
        FUZZ_CHECK(i + 1 < out.size());
        const unsigned char cmd = static_cast<unsigned char>(out[++i]);
        // A doubled IAC is one data byte, legal inside a subnegotiation as well as outside.
        if (cmd == IAC)
            continue;
        if (cmd == SB) {
            FUZZ_CHECK(!inSub);
            inSub = true;
        } else if (cmd == SE) {
            FUZZ_CHECK(inSub);
            inSub = false;
        } else {
            FUZZ_CHECK(!inSub && cmd >= WILL && cmd <= DONT && i + 1 < out.size());
            // Skips the option byte, so that an option of 255 is not taken for the next IAC.
            ++i;
        }
    }
    FUZZ_CHECK(!inSub);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    FuzzInput in(data, size);
    Port port;
    CSession session(port, "fuzz");
    std::string toClient;
    session.Start(&toClient);
    std::string toLine;
    std::size_t fed = 0;
    // Line drops the line feed that ends a piece, so the session never gets that byte from here,
    // and two in a row feed it an empty piece.
    while (!in.Empty()) {
        const std::string piece = in.Line();
        session.FromClient(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), &toLine,
                           &toClient);
        fed += piece.size();
        // Compares running totals, so a byte held back from one piece may still come out with a
        // later one.
        FUZZ_CHECK(toLine.size() <= fed);
        if (session.WantsModemState())
            session.ModemStateNow(in.Byte(), &toClient);
        if (session.Broken())
            break;
    }
    CheckTelnet(toClient);
    return 0;
}
