// Network definitions: host, ports, octet term, note and identifier.
#include <gtest/gtest.h>

#include <string>

#include "SerNet.h"

namespace {

// One row of the table: the definitions to apply and what the device must hold after the last one.
// The expected values depend on each other: type is hostId plus 0x200000 plus the low 16 bits of
// port, so a new row has to be worked out as a whole.
struct NetCase {
    std::vector<const char*> defs;  // applied in order to a new device
    const char* host;
    int port;
    int hostId;
    const char* note;
    unsigned type;
};

// gtest finds this by argument-dependent lookup and prints the definitions when a row fails. A
// null definition is a valid row and must not be streamed as a char pointer, hence the
// placeholder.
void PrintTo(const NetCase& c, std::ostream* os)
{
    for (const char* d : c.defs)
        *os << "[" << (d ? d : "(null)") << "]";
}

class NetParams : public ::testing::TestWithParam<NetCase> {};

// The first definition goes through the constructor and later ones through SetDef, so the
// two-entry row shows what a second definition leaves standing.
TEST_P(NetParams, DefinitionSetsHostPortsNoteAndType)
{
    const NetCase& c = GetParam();
    CSerNet dev(c.defs.front());
    for (size_t i = 1; i < c.defs.size(); ++i)
        EXPECT_EQ(dev.SetDef(c.defs[i]), 1);
    EXPECT_STREQ(dev.m_szHost, c.host);
    EXPECT_EQ(dev.m_nPort, c.port);
    // A definition puts the same number in both ports, unreduced: the row with -7 expects -7 in
    // each, while SetPort(-1) further down yields 65535.
    EXPECT_EQ(dev.m_nNetPort, c.port);
    EXPECT_EQ(dev.m_nHostId, c.hostId);
    EXPECT_STREQ(dev.GetNote(), c.note);
    // Compared as unsigned because a last octet of 128 or more sets the top bit: 0xC8201388, for
    // octet 200, is negative as an int.
    EXPECT_EQ(static_cast<unsigned>(dev.GetType()), c.type);
    EXPECT_EQ(dev.m_sock, -1);
}

INSTANTIATE_TEST_SUITE_P(Definitions, NetParams, ::testing::Values(
    NetCase{{nullptr}, "127.0.0.1", 20600, 0, "NET 20600 127.0.0.1:20600", 0x205078},
    NetCase{{""}, "127.0.0.1", 20600, 0, "NET 20600 127.0.0.1:20600", 0x205078},
    NetCase{{"192.168.1.5:502"}, "192.168.1.5", 502, 0x05000000, "NET 502 192.168.1.5:502", 0x052001F6},
    NetCase{{"192.168.1.5:0"}, "192.168.1.5", 20600, 0x05000000, "NET 20600 192.168.1.5:20600", 0x05205078},
    NetCase{{"192.168.1.5:"}, "192.168.1.5", 20600, 0x05000000, "NET 20600 192.168.1.5:20600", 0x05205078},
    NetCase{{"192.168.1.5"}, "192.168.1.5", 20600, 0x05000000, "NET 20600 192.168.1.5:20600", 0x05205078},
    NetCase{{"192.168.1.5:abc"}, "192.168.1.5", 20600, 0x05000000, "NET 20600 192.168.1.5:20600", 0x05205078},
    NetCase{{"u10.0.0.20:6000"}, "u10.0.0.20", 6000, 0x14000000, "NET 6000 u10.0.0.20:6000", 0x14201770},
    NetCase{{"b:7000"}, "b", 7000, 0, "NET 7000 b:7000", 0x201B58},
    NetCase{{"192.168.1.5:502", "b:7000"}, "b", 7000, 0x05000000, "NET 7000 b:7000", 0x05201B58},
    NetCase{{"10.0.0.x:502"}, "10.0.0.x", 502, 0, "NET 502 10.0.0.x:502", 0x2001F6},
    NetCase{{":5000"}, "", 5000, 0, "NET 5000 :5000", 0x201388},
    // A port out of range is kept as read, and its low 16 bits enter the
    // identifier: it stays a network one.
    NetCase{{"1.2.3.4:-7"}, "1.2.3.4", -7, 0x04000000, "NET -7 1.2.3.4:-7", 0x0420FFF9},
    NetCase{{"1.2.3.4:70000"}, "1.2.3.4", 70000, 0x04000000, "NET 70000 1.2.3.4:70000", 0x04201170},
    NetCase{{"127.0.0.1:-1"}, "127.0.0.1", -1, 0x01000000, "NET -1 127.0.0.1:-1", 0x0120FFFF},
    NetCase{{":1048576"}, "", 1048576, 0, "NET 1048576 :1048576", 0x200000},
    NetCase{{"b:-1"}, "b", -1, 0, "NET -1 b:-1", 0x20FFFF},
    // A mode letter and a full-length dotted quad fit whole.
    NetCase{{"u192.168.100.200:5000"}, "u192.168.100.200", 5000, static_cast<int>(0xC8000000),
            "NET 5000 u192.168.100.200:5000", 0xC8201388}));

TEST(NetParams, PortNumberConstructor)
{
    CSerNet dev(502);
    EXPECT_EQ(dev.GetType(), 0x2001F6);
    EXPECT_STREQ(dev.GetNote(), "NET 502 127.0.0.1:502");
    EXPECT_EQ(dev.m_nNetPort, 502);
    EXPECT_EQ(dev.m_nTimeoutMultiplier, 10);
    EXPECT_EQ(dev.m_nTimeoutConstant, 1000);
    EXPECT_EQ(dev.m_nMaxTry, 1u);
    EXPECT_EQ(dev.m_nTryCount, 0u);
    EXPECT_EQ(dev.m_nAgainCount, 0);
}

TEST(NetParams, SetPortBelowAndAbove65536)
{
    CSerNet dev("u10.0.0.20:6000");
    const int type = dev.GetType();
    EXPECT_EQ(dev.SetPort(8080), 1);
    EXPECT_EQ(dev.m_nNetPort, 8080);
    EXPECT_EQ(dev.m_nPort, 6000);
    EXPECT_EQ(dev.GetType(), type);
    EXPECT_STREQ(dev.GetNote(), "NET 6000 u10.0.0.20:6000");

    EXPECT_EQ(dev.SetPort(-1), 1);
    EXPECT_EQ(dev.m_nNetPort, 65535);

    // From here the other path is taken: the low 16 bits, 502, go to m_nPort and so into the
    // identifier, while m_nNetPort keeps 65535 and the note still names 6000. Only a new
    // definition brings both ports together again.
    EXPECT_EQ(dev.SetPort(66038), 1);  // 0x101F6
    EXPECT_EQ(dev.m_nPort, 502);
    EXPECT_EQ(dev.m_nNetPort, 65535);
    EXPECT_EQ(dev.GetType(), 0x142001F6);
    EXPECT_STREQ(dev.GetNote(), "NET 6000 u10.0.0.20:6000");

    dev.SetDef("u10.0.0.20:502");
    EXPECT_EQ(dev.m_nPort, 502);
    EXPECT_EQ(dev.m_nNetPort, 502);
}

TEST(NetParams, HostTooLongIsFlaggedNotCutIntoAnotherHost)
{
    CSerNet dev("u192.168.100.2000:5000");
    EXPECT_TRUE(dev.m_bHostCut);
    EXPECT_EQ(std::string(dev.m_szHost).size(), 16u);
    // The octet term still comes from the whole host text.
    EXPECT_EQ(dev.m_nHostId, static_cast<int>(2000u << 24));
    dev.SetDef("10.0.0.1:5000");
    EXPECT_FALSE(dev.m_bHostCut);
}

TEST(NetParams, HugeDefinitionStaysBounded)
{
    std::string def(1 << 20, '7');
    def += ":" + std::string(1 << 20, '9');
    CSerNet dev(def.c_str());
    EXPECT_TRUE(dev.m_bHostCut);
    EXPECT_EQ(dev.m_nPort, 2147483647);
}

}  // namespace
