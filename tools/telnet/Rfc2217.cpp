#include "telnet/Rfc2217.h"

#include <utility>

namespace rfc2217 {

namespace {

// Longer than any COM-PORT-OPTION subnegotiation (a signature included):
// a client that never ends one is not speaking Telnet.
const std::size_t MAX_SUB = 256;

// Modem state: the lines, and the change bits the protocol derives.
const unsigned char MODEM_CTS = 0x10;
const unsigned char MODEM_DSR = 0x20;
const unsigned char MODEM_RI = 0x40;
const unsigned char MODEM_DCD = 0x80;
const unsigned char MODEM_LINES = 0xF0;

// The options the server takes part in, a row each: what it asks for at
// the start (its own side, the client's) and which sides it agrees to
// when the client asks. Any other option is refused on both sides.
struct OptionRow {
    unsigned char opt;
    bool offerOurs;
    bool askHis;
    bool ours;
    bool his;
};

const OptionRow OPTIONS[] = {
    {OPT_BINARY, true, true, true, true},
    {OPT_SGA, false, false, true, true},
    {OPT_COM_PORT, false, true, true, true},
};

bool Supported(unsigned char opt, bool ours)
{
    for (const OptionRow& row : OPTIONS)
        if (row.opt == opt)
            return ours ? row.ours : row.his;
    return false;
}

bool IsTelnetCommand(unsigned char c)
{
    return c >= SE;
}

void Put3(std::string* out, unsigned char a, unsigned char b, unsigned char c)
{
    out->push_back(static_cast<char>(a));
    out->push_back(static_cast<char>(b));
    out->push_back(static_cast<char>(c));
}

unsigned char ModemDeltas(unsigned char was, unsigned char now)
{
    unsigned char d = 0;
    if ((was ^ now) & MODEM_CTS)
        d |= 0x01;
    if ((was ^ now) & MODEM_DSR)
        d |= 0x02;
    if ((was & MODEM_RI) && !(now & MODEM_RI))
        d |= 0x04;  // trailing edge of the ring indicator
    if ((was ^ now) & MODEM_DCD)
        d |= 0x08;
    return d;
}

}  // namespace

CSession::CSession(IComPort& port, std::string signature) : m_port(port), m_strSignature(std::move(signature))
{
}

void CSession::Start(std::string* toClient)
{
    for (const OptionRow& row : OPTIONS) {
        if (row.offerOurs) {
            Put3(toClient, IAC, WILL, row.opt);
            m_us[row.opt] = WANT_YES;
        }
        if (row.askHis) {
            Put3(toClient, IAC, DO, row.opt);
            m_him[row.opt] = WANT_YES;
        }
    }
}

void CSession::Escape(const unsigned char* data, std::size_t len, std::string* out)
{
    for (std::size_t i = 0; i < len; ++i) {
        out->push_back(static_cast<char>(data[i]));
        if (data[i] == IAC)
            out->push_back(static_cast<char>(IAC));
    }
}

void CSession::FromClient(const unsigned char* data, std::size_t len, std::string* toLine,
                          std::string* toClient)
{
    // A purge of what waits for the line takes this call's data before it.
    m_toLine = toLine;
    for (std::size_t i = 0; i < len && !m_bBroken; ++i) {
        const unsigned char c = data[i];
        switch (m_state) {
        case State::Data:
            if (c == IAC)
                m_state = State::Iac;
            else
                toLine->push_back(static_cast<char>(c));
            break;
        case State::Iac:
            if (c == IAC) {
                toLine->push_back(static_cast<char>(IAC));
                m_state = State::Data;
            } else {
                Command(c);
            }
            break;
        case State::Option:
            Negotiate(m_nCommand, c, toClient);
            m_state = State::Data;
            break;
        case State::Sub:
            if (c == IAC)
                m_state = State::SubIac;
            else
                SubByte(c);
            break;
        case State::SubIac:
            if (c == IAC) {
                SubByte(IAC);
                m_state = State::Sub;
            } else if (c == SE) {
                if (!m_bSubVoid)
                    Subnegotiation(toClient);
                m_sub.clear();
                m_bSubVoid = false;
                m_state = State::Data;
            } else if (c == SB) {
                // A new subnegotiation: the one before never ended.
                m_sub.clear();
                m_bSubVoid = false;
                m_state = State::Sub;
            } else if (!IsTelnetCommand(c)) {
                m_bBroken = true;
            } else {
                // Another command inside the subnegotiation voids it; what
                // follows up to its IAC SE is still its own, never data.
                m_bSubVoid = true;
                m_state = State::Sub;
            }
            break;
        }
    }
}

// Every byte of a subnegotiation counts against its bound, an escaped IAC
// as well.
void CSession::SubByte(unsigned char c)
{
    if (m_sub.size() >= MAX_SUB)
        m_bBroken = true;
    else
        m_sub.push_back(static_cast<char>(c));
}

// The byte after an IAC, outside a subnegotiation.
void CSession::Command(unsigned char cmd)
{
    m_state = State::Data;
    if (cmd == SB) {
        m_sub.clear();
        m_bSubVoid = false;
        m_state = State::Sub;
    } else if (cmd >= WILL && cmd <= DONT) {
        m_nCommand = cmd;
        m_state = State::Option;
    } else if (!IsTelnetCommand(cmd)) {
        m_bBroken = true;
    }
    // NOP, data mark, break, go ahead and the rest: nothing to do.
}

// Each side of an option changes only on a request that differs from its
// state, and a reply answers only a request: no loop of acknowledgements.
void CSession::Negotiate(unsigned char cmd, unsigned char opt, std::string* toClient)
{
    const bool yes = cmd == WILL || cmd == DO;
    Q& q = (cmd == WILL || cmd == WONT) ? m_him[opt] : m_us[opt];
    const unsigned char accept = (cmd == WILL || cmd == WONT) ? DO : WILL;
    const unsigned char refuse = (cmd == WILL || cmd == WONT) ? DONT : WONT;
    if (yes) {
        const bool was = q == YES;
        if (q == WANT_YES) {
            q = YES;
        } else if (q == NO) {
            q = Supported(opt, cmd == DO) ? YES : NO;
            Put3(toClient, IAC, q == YES ? accept : refuse, opt);
        }
        if (!was && cmd == WILL && opt == OPT_COM_PORT && q == YES)
            TellModemState(toClient);
    } else {
        if (q == YES)
            Put3(toClient, IAC, refuse, opt);
        q = NO;
    }
}

void CSession::Subnegotiation(std::string* toClient)
{
    const auto* v = reinterpret_cast<const unsigned char*>(m_sub.data());
    const std::size_t n = m_sub.size();
    if (n >= 2 && v[0] == OPT_COM_PORT) {
        // A client that asked for our side may take our DO for the answer
        // to its WILL and never send it (pyserial does, when our DO comes
        // first): its COM-PORT requests say it has the option.
        if (m_him[OPT_COM_PORT] == WANT_YES) {
            m_him[OPT_COM_PORT] = YES;
            TellModemState(toClient);
        }
        ComPort(v[1], v + 2, n - 2, toClient);
    }
    m_sub.clear();
}

// A request too short for its command is dropped unanswered.
void CSession::ComPort(unsigned char cmd, const unsigned char* v, std::size_t n, std::string* toClient)
{
    switch (cmd) {
    case SIGNATURE:
        if (n == 0)  // a request for ours; text is the client's own
            Reply(SIGNATURE, reinterpret_cast<const unsigned char*>(m_strSignature.data()),
                  m_strSignature.size(), toClient);
        break;
    case SET_BAUDRATE:
        if (n >= 4) {
            const std::uint32_t asked = static_cast<std::uint32_t>(v[0]) << 24 |
                                        static_cast<std::uint32_t>(v[1]) << 16 |
                                        static_cast<std::uint32_t>(v[2]) << 8 | v[3];
            const std::uint32_t baud = m_port.SetBaud(asked);
            const unsigned char out[4] = {static_cast<unsigned char>(baud >> 24),
                                          static_cast<unsigned char>(baud >> 16),
                                          static_cast<unsigned char>(baud >> 8),
                                          static_cast<unsigned char>(baud)};
            Reply(SET_BAUDRATE, out, sizeof out, toClient);
        }
        break;
    case SET_DATASIZE:
        if (n >= 1)
            ReplyByte(cmd, m_port.SetDataSize(v[0]), toClient);
        break;
    case SET_PARITY:
        if (n >= 1)
            ReplyByte(cmd, m_port.SetParity(v[0]), toClient);
        break;
    case SET_STOPSIZE:
        if (n >= 1)
            ReplyByte(cmd, m_port.SetStopSize(v[0]), toClient);
        break;
    case SET_CONTROL:
        if (n >= 1)
            Control(v[0], toClient);
        break;
    case NOTIFY_LINESTATE:  // a poll: no line errors are known here
        ReplyByte(cmd, 0, toClient);
        break;
    case NOTIFY_MODEMSTATE:  // a poll
        m_nLastModem = m_port.ModemState();
        m_bModemKnown = true;
        ReplyByte(cmd, m_nLastModem, toClient);
        break;
    case FLOWCONTROL_SUSPEND:
    case FLOWCONTROL_RESUME:
        m_bSuspended = cmd == FLOWCONTROL_SUSPEND;
        break;
    case SET_LINESTATE_MASK:
        if (n >= 1) {
            m_nLineMask = v[0];
            ReplyByte(cmd, m_nLineMask, toClient);
        }
        break;
    case SET_MODEMSTATE_MASK:
        if (n >= 1) {
            m_nModemMask = v[0];
            ReplyByte(cmd, m_nModemMask, toClient);
            TellModemState(toClient);
        }
        break;
    case PURGE_DATA:
        // 1 what the line received, 2 what waits to be sent to it, 3 both;
        // another value is not answered.
        if (n >= 1 && v[0] >= 1 && v[0] <= 3) {
            if (v[0] != 1 && m_toLine)
                m_toLine->clear();
            m_port.Purge(v[0]);
            ReplyByte(cmd, v[0], toClient);
        }
        break;
    default:
        break;
    }
}

// Every value is answered with the state the line has afterwards.
void CSession::Control(unsigned char value, std::string* toClient)
{
    unsigned char answer;
    if (value <= FLOW_HARDWARE) {
        answer = m_port.SetFlow(value);
    } else if (value <= BREAK_OFF) {
        if (value != BREAK_REQUEST)
            m_port.SetBreak(value == BREAK_ON);
        answer = m_port.BreakOn() ? BREAK_ON : BREAK_OFF;
    } else if (value <= RTS_OFF) {
        const bool dtr = value <= DTR_OFF;
        const unsigned char request = dtr ? DTR_REQUEST : RTS_REQUEST;
        bool on;
        // Under RTS/CTS the driver owns RTS: it is told, not set.
        if (value == request || (!dtr && m_port.SetFlow(FLOW_REQUEST) == FLOW_HARDWARE)) {
            on = m_port.ModemLine(dtr);
        } else {
            on = value == request + 1;
            m_port.SetModemLine(dtr, on);
        }
        answer = static_cast<unsigned char>(request + (on ? 1 : 2));
    } else if (value <= LAST_CONTROL) {
        answer = INBOUND_FLOW_NONE;
    } else {
        return;
    }
    ReplyByte(SET_CONTROL, answer, toClient);
}

// A client that takes the option learns the modem state at once: one that
// never sets a mask waits for a first notification (0 for a line without
// modem lines) before it can read a modem line.
void CSession::TellModemState(std::string* toClient)
{
    if (!WantsModemState())
        return;
    m_bModemKnown = false;
    ModemStateNow(m_port.ModemState(), toClient);
    // Told again at the first reading: a client may miss a notification
    // that crosses its own negotiation.
    m_bModemTold = false;
}

void CSession::ModemStateNow(unsigned char state, std::string* toClient)
{
    state &= MODEM_LINES;
    // The first state after a mask is told as it is, without changes.
    const bool known = m_bModemKnown;
    const unsigned char deltas = known ? ModemDeltas(m_nLastModem, state) : 0;
    const unsigned char full = static_cast<unsigned char>(state | deltas);
    const bool changed = full != state;
    m_nLastModem = state;
    m_bModemKnown = true;
    if (!known || !m_bModemTold || (changed && (full & m_nModemMask))) {
        ReplyByte(NOTIFY_MODEMSTATE, full & m_nModemMask, toClient);
        m_bModemTold = true;
    }
}

void CSession::Reply(unsigned char cmd, const unsigned char* v, std::size_t n, std::string* toClient) const
{
    Put3(toClient, IAC, SB, OPT_COM_PORT);
    toClient->push_back(static_cast<char>(cmd + SERVER_OFFSET));
    Escape(v, n, toClient);
    toClient->push_back(static_cast<char>(IAC));
    toClient->push_back(static_cast<char>(SE));
}

void CSession::ReplyByte(unsigned char cmd, unsigned char v, std::string* toClient) const
{
    Reply(cmd, &v, 1, toClient);
}

}  // namespace rfc2217
