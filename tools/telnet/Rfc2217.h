#ifndef TQSER_TOOL_RFC2217_H
#define TQSER_TOOL_RFC2217_H

#include <cstddef>
#include <cstdint>
#include <string>

// Telnet with the COM-PORT-OPTION (RFC 2217), server side, as a bridge
// client speaks it. No I/O: bytes from the client go in, data for the line
// and replies for the client come out; the line itself is reached through
// IComPort.
namespace rfc2217 {

// Telnet commands and options.
enum : unsigned char {
    SE = 240,
    NOP = 241,
    SB = 250,
    WILL = 251,
    WONT = 252,
    DO = 253,
    DONT = 254,
    IAC = 255,
    OPT_BINARY = 0,
    OPT_SGA = 3,
    OPT_COM_PORT = 44,
};

// COM-PORT-OPTION commands from the client; the server answers each with
// the same code + SERVER_OFFSET.
enum : unsigned char {
    SIGNATURE = 0,
    SET_BAUDRATE = 1,
    SET_DATASIZE = 2,
    SET_PARITY = 3,
    SET_STOPSIZE = 4,
    SET_CONTROL = 5,
    NOTIFY_LINESTATE = 6,
    NOTIFY_MODEMSTATE = 7,
    FLOWCONTROL_SUSPEND = 8,
    FLOWCONTROL_RESUME = 9,
    SET_LINESTATE_MASK = 10,
    SET_MODEMSTATE_MASK = 11,
    PURGE_DATA = 12,
    SERVER_OFFSET = 100,
};

// SET-CONTROL values (the requests and the states they answer with).
enum : unsigned char {
    FLOW_REQUEST = 0,
    FLOW_NONE = 1,
    FLOW_XONXOFF = 2,
    FLOW_HARDWARE = 3,
    BREAK_REQUEST = 4,
    BREAK_ON = 5,
    BREAK_OFF = 6,
    DTR_REQUEST = 7,
    DTR_ON = 8,
    DTR_OFF = 9,
    RTS_REQUEST = 10,
    RTS_ON = 11,
    RTS_OFF = 12,
    INBOUND_FLOW_REQUEST = 13,
    INBOUND_FLOW_NONE = 14,
    LAST_CONTROL = 19,
};

// The serial line behind the session. A value of 0 asks for the current
// setting; every call returns what the line runs with afterwards, in the
// protocol's codes (data size 5-8; parity 1 none, 2 odd, 3 even, 4 mark,
// 5 space; stop size 1 one, 2 two, 3 one and a half).
class IComPort {
public:
    virtual std::uint32_t SetBaud(std::uint32_t baud) = 0;
    virtual unsigned char SetDataSize(unsigned char size) = 0;
    virtual unsigned char SetParity(unsigned char parity) = 0;
    virtual unsigned char SetStopSize(unsigned char stop) = 0;
    // SET-CONTROL's flow values: 0 asks, 1 none, 2 XON/XOFF, 3 RTS/CTS;
    // the answer is one of 1 to 3.
    virtual unsigned char SetFlow(unsigned char flow) = 0;
    // DTR or RTS on (true) or off; false when the line has no such line,
    // and the answer is then the state asked for.
    virtual bool SetModemLine(bool dtr, bool on) = 0;
    virtual bool ModemLine(bool dtr) = 0;
    virtual void SetBreak(bool on) = 0;
    // Whether a break is being sent, by whichever client set it.
    virtual bool BreakOn() = 0;
    // 1 what the line received, 2 what waits to be sent, 3 both; the
    // session has dropped the data for the line that came before it in the
    // same call, and whoever queues the rest drops what it holds.
    virtual void Purge(unsigned char which) = 0;
    // The protocol's modem state byte (CTS 0x10, DSR 0x20, RI 0x40,
    // DCD 0x80), 0 for a line without modem lines.
    virtual unsigned char ModemState() = 0;

protected:
    ~IComPort() = default;
};

class CSession {
public:
    CSession(IComPort& port, std::string signature);

    // What the server sends first: BINARY both ways, COM-PORT-OPTION.
    void Start(std::string* toClient);
    // Line data for the client, with IAC doubled.
    static void Escape(const unsigned char* data, std::size_t len, std::string* out);

    // Bytes from the client: data for the line (IAC undone) to `toLine`,
    // answers to `toClient`. A subnegotiation that never ends, or a
    // command byte that Telnet does not have, marks the session Broken.
    void FromClient(const unsigned char* data, std::size_t len, std::string* toLine,
                    std::string* toClient);
    bool Broken() const { return m_bBroken; }
    // FLOWCONTROL-SUSPEND: the client asked not to be sent data for now.
    bool Suspended() const { return m_bSuspended; }

    // A client that speaks the COM-PORT-OPTION has a modem state mask (the
    // protocol's default until it sets one): the bridge reads the state (at
    // most once a second) and hands it in; a change under the mask is
    // notified.
    bool WantsModemState() const { return m_nModemMask != 0 && m_him[OPT_COM_PORT] == YES; }
    void ModemStateNow(unsigned char state, std::string* toClient);

private:
    enum class State { Data, Iac, Option, Sub, SubIac };
    enum Q : unsigned char { NO, YES, WANT_YES };
    static const unsigned char DEFAULT_MODEM_MASK = 255;

    void Command(unsigned char cmd);
    void SubByte(unsigned char c);
    void Negotiate(unsigned char cmd, unsigned char opt, std::string* toClient);
    void TellModemState(std::string* toClient);
    void Subnegotiation(std::string* toClient);
    void ComPort(unsigned char cmd, const unsigned char* v, std::size_t n, std::string* toClient);
    void Control(unsigned char value, std::string* toClient);
    void Reply(unsigned char cmd, const unsigned char* v, std::size_t n, std::string* toClient) const;
    void ReplyByte(unsigned char cmd, unsigned char v, std::string* toClient) const;

    IComPort& m_port;
    std::string m_strSignature;
    State m_state = State::Data;
    unsigned char m_nCommand = 0;
    std::string m_sub;
    // A command came inside the subnegotiation: it is dropped at its end.
    bool m_bSubVoid = false;
    // The line's data of the FromClient call under way.
    std::string* m_toLine = nullptr;
    // Our side (WILL/WONT) and the client's (DO/DONT) of each option.
    Q m_us[256] = {};
    Q m_him[256] = {};
    bool m_bBroken = false;
    bool m_bSuspended = false;
    unsigned char m_nLineMask = 0;
    unsigned char m_nModemMask = DEFAULT_MODEM_MASK;
    unsigned char m_nLastModem = 0;
    bool m_bModemKnown = false;
    // A client that missed the first state learns it at the next reading.
    bool m_bModemTold = false;
};

}  // namespace rfc2217

#endif
