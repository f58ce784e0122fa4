// The bridge's Telnet COM-PORT-OPTION layer on its own: bytes from a client
// in, line data and answers out, against a line that records what it is
// asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telnet/Rfc2217.h"

namespace {

using namespace rfc2217;

// A literal string would end at the first zero byte; a list keeps it, so tests can mix 0 with
// Telnet constants.
std::string B(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

// A COM-PORT-OPTION subnegotiation, its body escaped.
std::string Sub(std::initializer_list<int> body)
{
    // Only the body is escaped; the framing IACs must stay single or the end would read as data.
    // Sub({111, 0xFF}) gives IAC SB OPT_COM_PORT 111 255 255 IAC SE.
    const std::string raw = B(body);
    std::string escaped;
    CSession::Escape(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), &escaped);
    return B({IAC, SB, OPT_COM_PORT}) + escaped + B({IAC, SE});
}

// A line that can run 9600 or 115200 only, and has no modem lines unless
// told.
class FakePort : public IComPort {
public:
    std::uint32_t SetBaud(std::uint32_t baud) override
    {
        if (baud == 9600 || baud == 115200)
            m_baud = baud;
        return m_baud;
    }
    unsigned char SetDataSize(unsigned char size) override { return size ? m_size = size : m_size; }
    unsigned char SetParity(unsigned char parity) override { return parity ? m_parity = parity : m_parity; }
    unsigned char SetStopSize(unsigned char stop) override { return stop ? m_stop = stop : m_stop; }
    unsigned char SetFlow(unsigned char flow) override { return flow ? m_flow = flow : m_flow; }
    bool SetModemLine(bool dtr, bool on) override
    {
        if (!m_modemLines)
            return false;
        (dtr ? m_dtr : m_rts) = on;
        return true;
    }
    bool ModemLine(bool dtr) override { return dtr ? m_dtr : m_rts; }
    void SetBreak(bool on) override { m_break = on; }
    bool BreakOn() override { return m_break; }
    void Purge(unsigned char which) override { m_purged.push_back(which); }
    unsigned char ModemState() override
    {
        ++m_modemReads;
        return m_modem;
    }

    std::uint32_t m_baud = 115200;
    unsigned char m_size = 8, m_parity = 1, m_stop = 1, m_modem = 0, m_flow = 1;
    bool m_modemLines = true, m_dtr = true, m_rts = true, m_break = false;
    std::vector<unsigned char> m_purged;
    int m_modemReads = 0;
};

// Each test gets a fresh port and session. m_port is declared before m_session, which calls into
// it, so it is built first and destroyed last.
class Session : public ::testing::Test {
protected:
    // Feeds `in`, returns what goes to the client; the line's share in m_line.
    std::string Feed(const std::string& in)
    {
        std::string out;
        m_session.FromClient(reinterpret_cast<const unsigned char*>(in.data()), in.size(), &m_line, &out);
        return out;
    }
    FakePort m_port;
    CSession m_session{m_port, "tqser"};
    std::string m_line;
};

TEST_F(Session, StartOffersBinaryAndComPortAndAcknowledgementsAreNotAnswered)
{
    std::string out;
    m_session.Start(&out);
    EXPECT_EQ(out, B({IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY, IAC, DO, OPT_COM_PORT}));
    // The client agrees and asks for our side of COM-PORT and SGA.
    // Taking COM-PORT, it learns the modem state at once (none here).
    EXPECT_EQ(Feed(B({IAC, DO, OPT_BINARY, IAC, WILL, OPT_BINARY, IAC, WILL, OPT_COM_PORT})),
              Sub({107, 0}));
    EXPECT_EQ(Feed(B({IAC, DO, OPT_COM_PORT, IAC, DO, OPT_SGA})),
              B({IAC, WILL, OPT_COM_PORT, IAC, WILL, OPT_SGA}));
    EXPECT_EQ(Feed(B({IAC, DO, OPT_COM_PORT})), "") << "already on";
    EXPECT_EQ(Feed(B({IAC, WILL, OPT_COM_PORT})), "") << "already on: the state is not told again";
}

TEST_F(Session, UnknownOptionsAreRefusedOnce)
{
    // WILL is refused with DONT and DO with WONT. Answering the refusals in the next step could
    // keep two ends replying to each other for ever.
    EXPECT_EQ(Feed(B({IAC, WILL, 24, IAC, DO, 31})), B({IAC, DONT, 24, IAC, WONT, 31}));
    EXPECT_EQ(Feed(B({IAC, WONT, 24, IAC, DONT, 31})), "") << "refusals of what is off are not answered";
    EXPECT_FALSE(m_session.Broken());
}

TEST_F(Session, DataPassesWithIacUndoneAndIsEscapedTowardsTheClient)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    std::string escaped;
    CSession::Escape(reinterpret_cast<const unsigned char*>(all.data()), all.size(), &escaped);
    // Of the 256 values only 255 is doubled, hence 257. Values 0 to 253 fill the first 254 places,
    // so the tail from 254 is 254 and the IAC pair.
    EXPECT_EQ(escaped.size(), 257u);
    EXPECT_EQ(escaped.substr(254), B({254, IAC, IAC}));
    EXPECT_EQ(Feed(escaped), "");
    EXPECT_EQ(m_line, all);
}

// Rates travel as four bytes, highest first: 0x9600 is 38400, 0x0001C200 is 115200 and 0x2580 is
// 9600. Answer codes are the request's code plus 100. Order matters, since the query with 0 reads
// the 9600 set before it.
TEST_F(Session, LineSettingsAreAnsweredWithWhatTheLineRuns)
{
    // 38400 is not possible here: the answer is the speed the line keeps.
    EXPECT_EQ(Feed(Sub({SET_BAUDRATE, 0, 0, 0x96, 0})), Sub({101, 0, 0x01, 0xC2, 0x00}));
    EXPECT_EQ(m_port.m_baud, 115200u);
    EXPECT_EQ(Feed(Sub({SET_BAUDRATE, 0, 0, 0x25, 0x80})), Sub({101, 0, 0, 0x25, 0x80}));
    EXPECT_EQ(m_port.m_baud, 9600u);
    EXPECT_EQ(Feed(Sub({SET_BAUDRATE, 0, 0, 0, 0})), Sub({101, 0, 0, 0x25, 0x80})) << "0 queries";
    EXPECT_EQ(Feed(Sub({SET_DATASIZE, 7})), Sub({102, 7}));
    EXPECT_EQ(Feed(Sub({SET_PARITY, 0})), Sub({103, 1}));
    EXPECT_EQ(Feed(Sub({SET_STOPSIZE, 2})), Sub({104, 2}));
    EXPECT_EQ(Feed(Sub({PURGE_DATA, 3})), Sub({112, 3}));
    EXPECT_EQ(m_port.m_purged, std::vector<unsigned char>{3});
    EXPECT_EQ(Feed(Sub({SIGNATURE})), Sub({100, 't', 'q', 's', 'e', 'r'}));
    EXPECT_EQ(m_line, "");
}

TEST_F(Session, ControlIsAlwaysAnswered)
{
    struct Case {
        int value;
        int answer;
    };
    // The cases run in order on one port, so a request reads what the case before it left. With
    // modem lines DTR_OFF clears m_dtr and DTR_REQUEST gives DTR_OFF; without them the port
    // refuses, m_dtr stays true and the answer is DTR_ON.
    for (bool lines : {true, false}) {
        m_port.m_modemLines = lines;
        for (Case c : {Case{DTR_OFF, DTR_OFF}, Case{DTR_REQUEST, lines ? DTR_OFF : DTR_ON},
                       Case{RTS_ON, RTS_ON}, Case{BREAK_ON, BREAK_ON}, Case{BREAK_REQUEST, BREAK_ON},
                       Case{BREAK_OFF, BREAK_OFF}, Case{FLOW_HARDWARE, FLOW_HARDWARE},
                       Case{FLOW_REQUEST, FLOW_HARDWARE}, Case{FLOW_NONE, FLOW_NONE},
                       Case{16, INBOUND_FLOW_NONE}}) {
            EXPECT_EQ(Feed(Sub({SET_CONTROL, c.value})), Sub({105, c.answer}))
                << "value " << c.value << (lines ? " with" : " without") << " modem lines";
        }
        // The first pass left DTR off; without this the second would answer its DTR_REQUEST with
        // DTR_OFF.
        m_port.m_dtr = true;
    }
}

// With RTS/CTS on, the driver owns RTS: a request to set it is answered with
// the state and changes nothing; DTR is still the client's.
TEST_F(Session, RtsUnderHardwareFlowIsToldNotSet)
{
    m_port.m_flow = FLOW_HARDWARE;
    EXPECT_EQ(Feed(Sub({SET_CONTROL, RTS_OFF})), Sub({105, RTS_ON}));
    EXPECT_TRUE(m_port.m_rts);
    EXPECT_EQ(Feed(Sub({SET_CONTROL, DTR_OFF})), Sub({105, DTR_OFF}));
    m_port.m_flow = FLOW_NONE;
    EXPECT_EQ(Feed(Sub({SET_CONTROL, RTS_OFF})), Sub({105, RTS_OFF}));
    EXPECT_FALSE(m_port.m_rts);
}

TEST_F(Session, ModemStateIsNotifiedOnChangesUnderTheMask)
{
    EXPECT_FALSE(m_session.WantsModemState()) << "not before the client takes COM-PORT";
    m_port.m_modem = 0x10;
    EXPECT_EQ(Feed(B({IAC, WILL, OPT_COM_PORT})), B({IAC, DO, OPT_COM_PORT}) + Sub({107, 0x10}))
        << "the default mask: all";
    EXPECT_TRUE(m_session.WantsModemState());
    EXPECT_EQ(Feed(Sub({SET_MODEMSTATE_MASK, 0})), Sub({111, 0}));
    EXPECT_FALSE(m_session.WantsModemState());
    EXPECT_EQ(Feed(Sub({SET_MODEMSTATE_MASK, 0xFF})), Sub({111, 0xFF}) + Sub({107, 0x10}))
        << "a new mask: the state under it at once";
    // Changes are counted from the state last told. From 0x10 to 0x30 the bit 0x20 is new and adds
    // 0x02, giving 0x32; from 0x30 to 0x20 the bit 0x10 goes and adds 0x01, giving 0x21.
    std::string out;
    m_session.ModemStateNow(0x30, &out);  // DSR came: told with its delta bit
    EXPECT_EQ(out, Sub({107, 0x32}));
    out.clear();
    m_session.ModemStateNow(0x30, &out);
    EXPECT_EQ(out, "") << "no change";
    m_session.ModemStateNow(0x20, &out);
    EXPECT_EQ(out, Sub({107, 0x21})) << "CTS dropped: its delta bit";
    // A poll reads the port and tells the state plain: 0x80 differs from the 0x20 told last, yet
    // no delta bit is set.
    m_port.m_modem = 0x80;
    EXPECT_EQ(Feed(Sub({NOTIFY_MODEMSTATE})), Sub({107, 0x80})) << "a poll";
}

// A ring is told when it ends, as its delta bit: its start is no change.
TEST_F(Session, RingIsToldAtItsTrailingEdge)
{
    Feed(B({IAC, WILL, OPT_COM_PORT}));
    std::string out;
    m_session.ModemStateNow(0, &out);
    out.clear();
    m_session.ModemStateNow(0x40, &out);
    EXPECT_EQ(out, "") << "the ring starts";
    m_session.ModemStateNow(0, &out);
    EXPECT_EQ(out, Sub({107, 0x04})) << "the ring ends";
}

// pyserial takes our DO COM-PORT for the answer to a WILL it has not sent
// yet, and then never sends it: its first request must bring the state.
TEST_F(Session, ComPortRequestsWithoutWillStillBringTheModemState)
{
    std::string out;
    m_session.Start(&out);
    m_port.m_modem = 0x20;
    EXPECT_EQ(Feed(B({IAC, DO, OPT_COM_PORT})), B({IAC, WILL, OPT_COM_PORT}));
    // Agreeing to our side alone does not start the notices; the first COM-PORT request does, and
    // the state goes out ahead of that request's own answer.
    EXPECT_FALSE(m_session.WantsModemState());
    const std::string baud = Sub({SET_BAUDRATE, 0, 1, 0xC2, 0});
    EXPECT_EQ(Feed(baud), Sub({107, 0x20}) + Sub({101, 0, 1, 0xC2, 0}));
    EXPECT_TRUE(m_session.WantsModemState());
    EXPECT_EQ(Feed(baud), Sub({101, 0, 1, 0xC2, 0})) << "told once";
}

TEST_F(Session, SuspendAndResume)
{
    Feed(Sub({FLOWCONTROL_SUSPEND}));
    EXPECT_TRUE(m_session.Suspended());
    Feed(Sub({FLOWCONTROL_RESUME}));
    EXPECT_FALSE(m_session.Suspended());
}

// Any split of the input gives the same result as one piece.
TEST_F(Session, InputSplitAnywhere)
{
    const std::string in = "ab" + B({IAC, IAC}) + Sub({SET_BAUDRATE, 0, 0, 0x25, 0x80}) + "c" +
                           B({IAC, DO, OPT_COM_PORT}) + Sub({SET_CONTROL, DTR_ON});
    // A port of its own, since the requests change the port and the two runs must not see each
    // other's settings.
    FakePort wholePort;
    CSession whole(wholePort, "x");
    std::string wholeLine, wholeOut;
    whole.FromClient(reinterpret_cast<const unsigned char*>(in.data()), in.size(), &wholeLine, &wholeOut);
    std::string out;
    // One byte per call puts a boundary between the two IACs and inside each subnegotiation, so
    // the parser has to carry its state over calls.
    for (std::size_t i = 0; i < in.size(); ++i)
        m_session.FromClient(reinterpret_cast<const unsigned char*>(&in[i]), 1, &m_line, &out);
    EXPECT_EQ(out, wholeOut);
    EXPECT_EQ(m_line, wholeLine);
    EXPECT_EQ(m_line, "ab" + B({IAC}) + "c");
}

// Inside a subnegotiation every byte up to IAC SE is the subnegotiation's:
// a command there voids it, and nothing of it reaches the line.
TEST_F(Session, CommandInsideASubnegotiationLeaksNothing)
{
    EXPECT_EQ(Feed(B({IAC, SB, OPT_COM_PORT, SET_BAUDRATE, 0, 0, IAC, NOP, 'l', 'e', 'a', 'k', IAC, SE})), "");
    EXPECT_EQ(m_line, "");
    EXPECT_EQ(m_port.m_baud, 115200u);
    EXPECT_EQ(Feed(B({'o', 'k'})), "");
    EXPECT_EQ(m_line, "ok");
    // A new IAC SB abandons the open one and is answered.
    EXPECT_EQ(Feed(B({IAC, SB, OPT_COM_PORT, SET_BAUDRATE, 0}) + Sub({SET_STOPSIZE, 2})), Sub({104, 2}));
    EXPECT_EQ(m_line, "ok");
}

// A purge of what waits for the line takes the data before it in the same
// read, never the data after; a purge of what the line received keeps it.
// A value the protocol does not define is not answered.
TEST_F(Session, PurgeOfTheLineDropsTheDataBeforeIt)
{
    EXPECT_EQ(Feed("before" + Sub({PURGE_DATA, 2}) + "after"), Sub({112, 2}));
    EXPECT_EQ(m_line, "after");
    EXPECT_EQ(Feed("kept" + Sub({PURGE_DATA, 1})), Sub({112, 1}));
    EXPECT_EQ(m_line, "afterkept");
    EXPECT_EQ(Feed(Sub({PURGE_DATA, 0}) + Sub({PURGE_DATA, 4})), "");
    EXPECT_EQ(m_port.m_purged, (std::vector<unsigned char>{2, 1}));
}

// Malformed input never crashes, never reaches past its bounds, and what
// no Telnet client sends ends the session.
struct Malformed {
    const char* what;
    std::string bytes;
    bool broken;
    std::string rest;  // what ends a sequence cut at the end of a read
};

void PrintTo(const Malformed& m, std::ostream* os)
{
    *os << m.what;
}

class MalformedInput : public Session, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedInput, IsSurvived)
{
    const Malformed& m = GetParam();
    Feed(m.bytes);
    EXPECT_EQ(m_session.Broken(), m.broken);
    // Completes a cut sequence so that it does not swallow the request below: after a lone IAC,
    // the IAC that opens Sub would make an escaped data byte.
    Feed(m.rest);
    if (!m.broken) {
        // The session still works afterwards.
        EXPECT_EQ(Feed(Sub({SET_STOPSIZE, 1})), Sub({104, 1}));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedInput, ::testing::Values(
    Malformed{"IAC at the end", B({'a', IAC}), false, B({NOP})},
    Malformed{"option byte missing", B({IAC, WILL}), false, B({OPT_BINARY})},
    Malformed{"truncated subnegotiation", B({IAC, SB, OPT_COM_PORT, SET_BAUDRATE, 0, 0}), false, B({IAC, SE})},
    Malformed{"short baud rate", Sub({SET_BAUDRATE, 1}) , false},
    Malformed{"empty subnegotiation", B({IAC, SB, IAC, SE}), false},
    Malformed{"other option's subnegotiation", B({IAC, SB, 24, 1, IAC, SE}), false},
    Malformed{"unknown COM-PORT command", Sub({99, 1}), false},
    Malformed{"command inside a subnegotiation", B({IAC, SB, OPT_COM_PORT, 1, IAC, NOP}), false},
    Malformed{"SE alone", B({IAC, SE}), false},
    Malformed{"not a Telnet command", B({IAC, 'x'}), true},
    Malformed{"subnegotiation at its bound", B({IAC, SB}) + std::string(256, 'x'), false, B({IAC, SE})},
    Malformed{"subnegotiation a byte past its bound", B({IAC, SB}) + std::string(257, 'x'), true},
    Malformed{"subnegotiation without end", B({IAC, SB, OPT_COM_PORT}) + std::string(300, 'x'), true},
    Malformed{"escaped IACs without end", B({IAC, SB, OPT_COM_PORT, 0}) + std::string(600, '\xFF'), true}));

}  // namespace
