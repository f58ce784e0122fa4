#ifndef TQSER_TOOL_LINESETTINGS_H
#define TQSER_TOOL_LINESETTINGS_H

#include <cstdint>
#include <string>

#include "line/LineTermios.h"
#include "telnet/Rfc2217.h"

// The settings of an open serial line, applied and read back in one place.
// The module opens the line; its definition's speed (any rate, not only the
// module's table) and the flow control are then set on the descriptor, and
// so is every change a remote client asks for: the line stays open, locked
// and unflushed. What the line runs is read back; a pseudo-terminal, which
// carries bytes without framing, runs the parity and data bits asked.
class CLineSettings : public rfc2217::IComPort {
public:
    void WantFlow(LineFlow flow) { m_flow = flow; }
    // DTR or RTS off at every opening (a board whose reset or boot pin
    // hangs on it); the resting state then has it off.
    void LowerAtOpen(bool dtr, bool rts)
    {
        m_lowerDtr = dtr;
        m_lowerRts = rts;
    }

    // The module opened the line with `def` on `fd`: sets what the
    // definition and the flow control ask (after a reconnection, what the
    // line last ran). False and `*problem` when the line runs other settings.
    bool SetUpOpened(int fd, const std::string& def, std::string* problem);
    void Closed() { m_fd = -1; }

    std::uint32_t SetBaud(std::uint32_t baud) override;
    unsigned char SetDataSize(unsigned char size) override;
    unsigned char SetParity(unsigned char parity) override;
    unsigned char SetStopSize(unsigned char stop) override;
    unsigned char SetFlow(unsigned char flow) override;
    bool SetModemLine(bool dtr, bool on) override;
    bool ModemLine(bool dtr) override;
    void SetBreak(bool on) override;
    bool BreakOn() override { return m_break; }
    void Purge(unsigned char which) override;
    unsigned char ModemState() override;

    // What the line runs now, as DescribeFraming says it.
    std::string Describe() const;
    LineFraming Running() const { return Runs(); }
    // Sets `want` when the line runs it, else keeps what it ran; what it
    // runs afterwards.
    LineFraming Set(const LineFraming& want) { return Change(want); }
    // Back to the line's resting state: the settings of its first opening
    // (the definition's and the flow control asked), break off, DTR and
    // RTS as they were then. True when something had changed; `*runs` says
    // what the line runs afterwards.
    bool Rest(std::string* runs);

private:
    LineFraming Runs() const;
    // Sets `want` and keeps it when the line runs it; otherwise the
    // settings before come back. What the line runs afterwards.
    LineFraming Change(const LineFraming& want);

    int m_fd = -1;
    bool m_pty = false;
    bool m_known = false;
    LineFlow m_flow = LineFlow::None;
    bool m_lowerDtr = false;
    bool m_lowerRts = false;
    // What the line was last set to run.
    LineFraming m_want;
    bool m_dtr = true;
    bool m_rts = true;
    bool m_break = false;
    // The resting state, known from the first opening on.
    bool m_restKnown = false;
    LineFraming m_rest;
    bool m_restDtr = true;
    bool m_restRts = true;
};

// "115200,N,8,1, no flow control".
std::string DescribeFraming(const LineFraming& f);

#endif
