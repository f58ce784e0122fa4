#ifndef TQSER_TOOL_CLIENTPORT_H
#define TQSER_TOOL_CLIENTPORT_H

#include <cstdint>
#include <string>
#include <utility>

#include "base/Report.h"
#include "line/LineSettings.h"
#include "telnet/Rfc2217.h"

// "none", "odd", ... for RFC 2217's parity code; "RTS/CTS", "XON/XOFF",
// "none" for its flow code.
const char* ParityName(unsigned char code);
const char* FlowName(unsigned char code);

// The line as one client reaches it: each request that changes what the
// line runs is logged, with the client's name and what the line runs
// afterwards (a client that sends every setting again at each change,
// as pyserial does, makes one line).
class ClientPort : public rfc2217::IComPort {
public:
    // `changes` counts the changes of every client of the line.
    ClientPort(CLineSettings& line, const CLabel& label, const std::string& client, unsigned long long* changes)
        : m_line(line), m_label(label), m_client(client), m_changes(changes)
    {
    }
    std::uint32_t SetBaud(std::uint32_t baud) override
    {
        return Framing(baud != 0, "the speed to " + std::to_string(baud), [&] { return m_line.SetBaud(baud); });
    }
    unsigned char SetDataSize(unsigned char size) override
    {
        return Framing(size != 0, "the data bits to " + std::to_string(size),
                       [&] { return m_line.SetDataSize(size); });
    }
    unsigned char SetParity(unsigned char parity) override
    {
        return Framing(parity != 0, std::string("the parity to ") + ParityName(parity),
                       [&] { return m_line.SetParity(parity); });
    }
    unsigned char SetStopSize(unsigned char stop) override
    {
        return Framing(stop != 0, std::string("the stop bits to ") + (stop == STOP_BITS_1_5 ? "1.5" : std::to_string(stop)),
                       [&] { return m_line.SetStopSize(stop); });
    }
    unsigned char SetFlow(unsigned char flow) override
    {
        return Framing(flow != rfc2217::FLOW_REQUEST, std::string("the flow control to ") + FlowName(flow),
                       [&] { return m_line.SetFlow(flow); });
    }
    bool SetModemLine(bool dtr, bool on) override
    {
        const bool was = m_line.ModemLine(dtr);
        const bool set = m_line.SetModemLine(dtr, on);
        if (m_line.ModemLine(dtr) != was)
            Changed(std::string(dtr ? "DTR " : "RTS ") + (on ? "on" : "off"));
        return set;
    }
    bool ModemLine(bool dtr) override { return m_line.ModemLine(dtr); }
    void SetBreak(bool on) override
    {
        const bool was = m_line.BreakOn();
        m_line.SetBreak(on);
        if (on != was)
            Changed(std::string("break ") + (on ? "on" : "off"));
    }
    bool BreakOn() override { return m_line.BreakOn(); }
    void Purge(unsigned char which) override
    {
        m_line.Purge(which);
        m_purgedOut = m_purgedOut || which != 1;
    }
    unsigned char ModemState() override { return m_line.ModemState(); }
    // A purge of what waits for the line came since the last call: the
    // bridge's own queue for it goes too.
    bool TakeOutPurge() { return std::exchange(m_purgedOut, false); }

private:
    // A request of the line's framing (`asks`: not a query), logged when
    // the line runs something else afterwards.
    template <typename Set>
    auto Framing(bool asks, const std::string& what, Set set) -> decltype(set())
    {
        if (!asks)
            return set();
        const std::string before = m_line.Describe();
        const auto runs = set();
        if (m_line.Describe() != before) {
            ++*m_changes;
            Changed(what);
        }
        return runs;
    }
    void Changed(const std::string& what) const;

    CLineSettings& m_line;
    CLabel m_label;
    std::string m_client;
    unsigned long long* m_changes;
    bool m_purgedOut = false;
};

#endif
