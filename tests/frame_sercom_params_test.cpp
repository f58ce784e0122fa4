// Serial definitions: what each one leaves in the device, its note and its
// identifier.
#include <gtest/gtest.h>

#include <string>

#include "SerCom.h"

namespace {

struct ComCase {
    std::vector<const char*> defs;  // applied in order to a new device
    const char* name;
    int port;
    int baud;
    int parity;
    int bits;
    int stop;
    const char* note;
    int type;
};

void PrintTo(const ComCase& c, std::ostream* os)
{
    for (const char* d : c.defs)
        *os << "[" << (d ? d : "(null)") << "]";
}

class ComParams : public ::testing::TestWithParam<ComCase> {};

TEST_P(ComParams, DefinitionSetsFieldsNoteAndType)
{
    const ComCase& c = GetParam();
    CSerCom dev(c.defs.front());
    for (size_t i = 1; i < c.defs.size(); ++i)
        dev.SetDef(c.defs[i]);
    EXPECT_STREQ(dev.m_szName, c.name);
    EXPECT_EQ(dev.m_nPort, c.port);
    EXPECT_EQ(dev.m_nBaud, c.baud);
    EXPECT_EQ(dev.m_nParity, c.parity);
    EXPECT_EQ(dev.m_nDataBits, c.bits);
    EXPECT_EQ(dev.m_nStopBits, c.stop);
    EXPECT_STREQ(dev.GetNote(), c.note);
    EXPECT_EQ(dev.GetType(), c.type);
    EXPECT_EQ(dev.m_hCom, -1);
}

INSTANTIATE_TEST_SUITE_P(Definitions, ComParams, ::testing::Values(
    ComCase{{nullptr}, "COM", 1, 9600, 0, 8, 1, "COM1:9600,n,8,1.5", 0x100001},
    ComCase{{""}, "COM", 1, 9600, 0, 8, 1, "COM1:9600,n,8,1.5", 0x100001},
    ComCase{{"ttyUSB0:115200,N,8,1"}, "ttyUSB", 0, 115200, 0, 8, 0, "ttyUSB0:115200,n,8,1", 0x120000},
    ComCase{{"ttyS1:9600,E,7,2"}, "ttyS", 1, 9600, 2, 7, 2, "ttyS1:9600,e,7,2", 0x100001},
    ComCase{{"ttyS3:19200,o,8,1.5"}, "ttyS", 3, 19200, 1, 8, 1, "ttyS3:19200,O,8,1.5", 0x100003},
    ComCase{{"ttyAMA0:57600,m,8,1"}, "ttyAMA", 0, 57600, 3, 8, 0, "ttyAMA0:57600,m,8,1", 0x100000},
    ComCase{{"ttyS0:300,s,5,1"}, "ttyS", 0, 300, 4, 5, 0, "ttyS0:300,s,5,1", 0x100000},
    ComCase{{"ESL3:9600,N,8,1"}, "ESL", 3, 9600, 0, 8, 0, "ESL3:9600,n,8,1", 0x110003},
    ComCase{{"ttyACM0:9600,n,8,2"}, "ttyACM", 0, 9600, 0, 8, 2, "ttyACM0:9600,n,8,2", 0x120000},
    ComCase{{"ttyS12:9600"}, "ttyS1", 2, 9600, 0, 8, 1, "ttyS12:9600,n,8,1.5", 0x100002},
    ComCase{{"ttyS1:9600:E:8:2"}, "ttyS", 1, 9600, 2, 8, 2, "ttyS1:9600,e,8,2", 0x100001},
    // A separator at the very end belongs to the stop-bits field.
    ComCase{{"ttyS1:9600,N,8,1,"}, "ttyS", 1, 9600, 0, 8, 1, "ttyS1:9600,n,8,1.5", 0x100001},
    ComCase{{"ttyS1:9600,N,8,1,extra"}, "ttyS", 1, 9600, 0, 8, 0, "ttyS1:9600,n,8,1", 0x100001},
    ComCase{{"ttyS1:9600,X,8,1"}, "ttyS", 1, 9600, 0, 8, 0, "ttyS1:9600,n,8,1", 0x100001},
    ComCase{{"ttyS1:9600,,8,1"}, "ttyS", 1, 9600, 0, 8, 0, "ttyS1:9600,n,8,1", 0x100001},
    ComCase{{"ttyS1:abc"}, "ttyS", 1, 9600, 0, 8, 1, "ttyS1:9600,n,8,1.5", 0x100001},
    ComCase{{"ttyS1:9600,N,8,3"}, "ttyS", 1, 9600, 0, 8, 1, "ttyS1:9600,n,8,1.5", 0x100001},
    ComCase{{"ttyS1: 4800,N, 7"}, "ttyS", 1, 4800, 0, 7, 1, "ttyS1:4800,n,7,1.5", 0x100001},
    ComCase{{"ttyS1"}, "COM", 1, 9600, 0, 8, 1, "COM1:9600,n,8,1.5", 0x100001},
    ComCase{{"ttyUSB0:115200,N,8,1", "ttyS1"}, "ttyUSB", 0, 115200, 0, 8, 0, "ttyUSB0:115200,n,8,1", 0x100000},
    // No port digit in front of the first separator: the fields shift.
    ComCase{{"ttyS:9600,N,8,1"}, "COM", 9600, 9600, 0, 1, 1, "COM9600:9600,n,1,1.5", 0x102580},
    ComCase{{"ttyS1,9600"}, "COM", 9600, 9600, 0, 8, 1, "COM9600:9600,n,8,1.5", 0x102580},
    ComCase{{"1:9600"}, "", 1, 9600, 0, 8, 1, "1:9600,n,8,1.5", 0x100001},
    // Left-out fields keep what an earlier definition set.
    ComCase{{"ttyS1:9600,E,7,2", "ttyS2:4800"}, "ttyS", 2, 4800, 2, 7, 2, "ttyS2:4800,e,7,2", 0x100002},
    // A name of 15 characters still fits.
    ComCase{{"abcdefghijklmno1:9600"}, "abcdefghijklmno", 1, 9600, 0, 8, 1, "abcdefghijklmno1:9600,n,8,1.5", 0x100001}));

TEST(ComParams, PortNumberConstructor)
{
    CSerCom dev(12);
    EXPECT_STREQ(dev.GetNote(), "COM12:9600,n,8,1.5");
    EXPECT_EQ(dev.GetType(), 0x10000C);
}

TEST(ComParams, SetBaudChangesOnlyTheSpeed)
{
    CSerCom dev("ttyS1:9600,N,8,1");
    EXPECT_EQ(dev.SetBaud(115200), 1);
    EXPECT_EQ(dev.m_nBaud, 115200);
    EXPECT_STREQ(dev.GetNote(), "ttyS1:9600,n,8,1");
    EXPECT_EQ(dev.GetType(), 0x100001);
}

TEST(ComParams, TooLongNameIsHeldCutAndRefusedByOpen)
{
    // 16 characters in front of the port digit: the name does not fit.
    CSerCom dev("abcdefghijklmnop1:9600");
    EXPECT_TRUE(dev.m_bNameCut);
    EXPECT_EQ(std::string(dev.m_szName).size(), 15u);
    EXPECT_EQ(dev.Open(nullptr), 0);
    EXPECT_EQ(dev.GetHandle(), -1);
    // A later name that fits is usable again.
    dev.SetDef("ttyS1:9600");
    EXPECT_FALSE(dev.m_bNameCut);
}

TEST(ComParams, HugeAndOverlongFieldsStayBounded)
{
    std::string def = "ttyS1:" + std::string(1 << 20, '9') + "," + std::string(1000, 'x');
    CSerCom dev(def.c_str());
    // A speed of fifteen nines does not fit an int and clamps.
    EXPECT_EQ(dev.m_nBaud, 2147483647);
    EXPECT_EQ(dev.m_nPort, 1);
}

}  // namespace
