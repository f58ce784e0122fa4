// The rules the module and the tool share: what a host learns from them is
// what a device made from the same definition holds.
#include <gtest/gtest.h>

#include <string>

#include "Identifiers.h"
#include "NetDef.h"
#include "SerCom.h"
#include "SerNet.h"
#include "SerialDef.h"
#include "SerialSettings.h"

namespace {

// The name and the number are simply joined, so a name ending in a digit runs into the port:
// "ttyS1" with 2 gives /dev/ttyS12, the same path as "ttyS" with 12.
TEST(SerNodePath, NameAndPortUnderDevWhateverTheNumber)
{
    EXPECT_EQ(tq::SerNodePath("ttyS1", 2), "/dev/ttyS12");
    EXPECT_EQ(tq::SerNodePath("ttyUSB", 0), "/dev/ttyUSB0");
    EXPECT_EQ(tq::SerNodePath("pts/", 3), "/dev/pts/3");
    // The default name with a large port: what "ttyS:9600" and "localhost:80" open.
    EXPECT_EQ(tq::SerNodePath("COM", 9600), "/dev/COM9600");
    EXPECT_EQ(tq::SerNodePath("COM", 80), "/dev/COM80");
    EXPECT_EQ(tq::SerNodePath("ttyS", 10), "/dev/ttyS10");
}

// Usual forms, no port digit, a cut name, an empty name, signs and huge
// ports: each as a new device takes it in.
const char* const SERIAL_DEFS[] = {
    "", "ttyUSB0:115200,N,8,1", "ttyS12:9600", "ttyS:9600,N,8,1", "ttyS1,9600", "1:9600", "ttyS1",
    "pts/3:115200", "ttyVeryLongNameOver15:9600", "COM,1:9600", "ttyS:-5", "ttyS:99999999999", "ESL3:9600",
};

// Runs each definition through a real CSerCom and through SerialNodeOf and compares the results,
// so it shows that the two agree and not which values are right. A parsing change on one side only
// fails here.
TEST(SerialRules, NodeIsWhatANewDeviceHolds)
{
    for (const char* def : SERIAL_DEFS) {
        SCOPED_TRACE(def);
        CSerCom dev(def);
        const tq::SerialNode node = tq::SerialNodeOf(def);
        EXPECT_STREQ(node.name, dev.m_szName);
        EXPECT_EQ(node.port, dev.m_nPort);
        EXPECT_EQ(node.cut, dev.m_bNameCut);
        EXPECT_EQ(node.Path(), tq::SerNodePath(dev.m_szName, dev.m_nPort));
        EXPECT_EQ(tq::SerialKindOf(dev.GetType()), dev.m_nKind);
    }
    // A null definition gives a default path instead of failing.
    EXPECT_EQ(tq::SerialNodeOf(nullptr).Path(), "/dev/COM1");
}

const char* const NET_DEFS[] = {
    "", "192.168.1.5:502", "192.168.1.5", "192.168.1.5:", "192.168.1.5:0", "u10.0.0.20:6000", "b:7000", ":5000",
    "u192.168.100.200:1", "u192.168.100.2001:1", "10.0.0.1:-3", "B",
};

TEST(NetRules, EndpointIsWhatANewDeviceHolds)
{
    for (const char* def : NET_DEFS) {
        SCOPED_TRACE(def);
        CSerNet dev(def);
        const tq::NetEndpoint end = tq::NetEndpointOf(def);
        EXPECT_EQ(end.host, dev.m_szHost);
        EXPECT_EQ(end.port, dev.m_nNetPort);
        EXPECT_EQ(end.cut, dev.m_bHostCut);
    }
    // A leading b means broadcast and U unicast; the definitions without a letter, the empty one
    // included, are TCP.
    EXPECT_EQ(tq::NetEndpointOf("b:7000").Mode(), tq::NetMode::Broadcast);
    EXPECT_EQ(tq::NetEndpointOf("U1.2.3.4").Mode(), tq::NetMode::Unicast);
    EXPECT_EQ(tq::NetEndpointOf("1.2.3.4").Mode(), tq::NetMode::Tcp);
    EXPECT_EQ(tq::NetEndpointOf("").Mode(), tq::NetMode::Tcp);
}

TEST(ClassRules, EveryUnnamedCodeIsSerial)
{
    // The class cannot hang on one bit: 0x300000 contains 0x200000 and is still Serial, while
    // 0x05205078 stays Network with bits set above 0x205078. The cast is needed because 0xC8F00000
    // does not fit an int and braces forbid narrowing.
    const struct {
        int type;
        tq::DeviceClass cls;
    } CASES[] = {
        {0, tq::DeviceClass::Serial},          {0x120003, tq::DeviceClass::Serial},
        {0x300000, tq::DeviceClass::Serial},   {0x205078, tq::DeviceClass::Network},
        {0x05205078, tq::DeviceClass::Network}, {0x400000, tq::DeviceClass::Usb},
        {0x800001, tq::DeviceClass::Dio},      {static_cast<int>(0xC8F00000u), tq::DeviceClass::Serial},
    };
    for (const auto& c : CASES)
        EXPECT_EQ(tq::ClassOfRequest(c.type), c.cls) << std::hex << c.type;
}

// What a line is set to run: mark and space as named, one and a half stop
// bits only when the field names them, a size no line has as 8.
TEST(SerialRules, FramingIsWhatTheDefinitionNames)
{
    struct Case {
        const char* def;
        char parity;
        int bits;
        int stop;
    };
    for (Case c : {Case{"ttyS0:9600", 'N', 8, tq::SERIAL_STOP_1}, Case{"ttyS0:9600,M,8,1", 'M', 8, tq::SERIAL_STOP_1},
                   Case{"ttyS0:9600,s,7,2", 'S', 7, tq::SERIAL_STOP_2}, Case{"ttyS0:9600,E,5,1.5", 'E', 5, tq::SERIAL_STOP_1_5},
                   Case{"ttyS0:9600,O,9,1.5", 'O', 8, tq::SERIAL_STOP_1_5}, Case{"ttyS0:9600,N,8,3", 'N', 8, tq::SERIAL_STOP_1},
                   Case{"ttyS0:9600,X,8", 'N', 8, tq::SERIAL_STOP_1}}) {
        const tq::SerialFraming f = tq::SerialFramingOf(tq::SerialSettingsOf(c.def));
        EXPECT_EQ(f.parity, c.parity) << c.def;
        EXPECT_EQ(f.dataBits, c.bits) << c.def;
        EXPECT_EQ(f.stopBits, c.stop) << c.def;
    }
}

TEST(SpeedRules, OnlyTheTableSpeeds)
{
    // The result is a table index, so 0 is a valid hit and -1 means absent. Speeds match exactly:
    // 9601 is not taken for 9600.
    EXPECT_EQ(tq::LineSpeedIndex(600), 0);
    EXPECT_GE(tq::LineSpeedIndex(230400), 0);
    EXPECT_GE(tq::LineSpeedIndex(tq::FALLBACK_LINE_SPEED), 0);
    for (long other : {0L, 300L, 9601L, 460800L, -9600L})
        EXPECT_EQ(tq::LineSpeedIndex(other), -1) << other;
}

}  // namespace

#include "bridge/Redial.h"

namespace {

// The pauses of --connect: doubling from 1 s, at most 30 s, back to 1 s
// after a connection that lasted.
TEST(RedialRules, PauseDoublesUpToItsCapAndStartsAgainAfterASteadyConnection)
{
    struct Case {
        long long last;
        bool lasted;
        long long next;
    };
    for (const Case& c : {Case{0, false, 1000}, Case{1000, false, 2000}, Case{8000, false, 16000},
                          Case{16000, false, 30000}, Case{30000, false, 30000}, Case{30000, true, 1000},
                          Case{0, true, 1000}})
        EXPECT_EQ(NextPauseMs(c.last, c.lasted), c.next) << c.last << (c.lasted ? " lasted" : "");
}

}  // namespace

#include "SettingsForms.h"

namespace {

// Settings as people write them, and options on top, in the definition's
// own form; text of no known form stays as written for the check to name.
TEST(SettingsForms, CompactFormsAndOptionsBecomeTheDefinitionsForm)
{
    struct Case {
        const char* given;
        tq::SettingsFields over;
        const char* composed;
    };
    const tq::SettingsFields none;
    tq::SettingsFields baud;
    baud.speed = "57600";
    tq::SettingsFields framing;
    framing.bits = "7";
    framing.parity = "E";
    framing.stop = "2";
    for (const Case& c : {Case{"", none, ""}, Case{"115200", none, "115200"}, Case{"9600,E,7,1", none, "9600,E,7,1"},
                          Case{"115200n81", none, "115200,N,8,1"}, Case{"115200E72", none, "115200,E,7,2"},
                          Case{"19200o81.5", none, "19200,O,8,1.5"}, Case{"8N1", none, "9600,N,8,1"},
                          Case{"7e2", none, "9600,E,7,2"}, Case{"115200 8N1", none, "115200,N,8,1"},
                          Case{"115200,7S1", none, "115200,S,7,1"}, Case{"", baud, "57600,N,8,1"},
                          Case{"9600:O:7:2", baud, "57600,O,7,2"}, Case{"115200n81", framing, "115200,E,7,2"},
                          Case{"fast", none, "fast"}, Case{"115200n8", none, "115200n8"},
                          // No speed before the separator: not a compact form.
                          Case{",8N1", none, ",8N1"},
                          Case{"115200n91", none, "115200n91"}})
        EXPECT_EQ(tq::ComposeSettings(c.given, c.over), c.composed) << c.given;
}

TEST(SettingsForms, ParityOptionTakesLettersAndWords)
{
    for (const char* none : {"n", "N", "none", "NONE"})
        EXPECT_EQ(tq::ParityOptionLetter(none), "N") << none;
    EXPECT_EQ(tq::ParityOptionLetter("odd"), "O");
    EXPECT_EQ(tq::ParityOptionLetter("e"), "E");
    EXPECT_EQ(tq::ParityOptionLetter("mark"), "M");
    EXPECT_EQ(tq::ParityOptionLetter("space"), "S");
    for (const char* bad : {"", "x", "ev", "nones"})
        EXPECT_EQ(tq::ParityOptionLetter(bad), "") << bad;
}

}  // namespace

namespace {

// The one parity table: each row found again by each of its keys.
TEST(ParityRules, EveryRowIsFoundByEachOfItsKeys)
{
    for (const tq::ParityRow& row : tq::PARITIES) {
        EXPECT_EQ(tq::ParityOfLetter(row.letter), &row) << row.letter;
        EXPECT_EQ(tq::ParityOfLetter(static_cast<char>(row.letter | 0x20)), &row) << row.letter;
        EXPECT_EQ(tq::ParityOfCode(row.code), &row) << row.letter;
        EXPECT_EQ(tq::ParityOfRfc2217(row.rfc2217), &row) << row.letter;
        EXPECT_EQ(&tq::ParityOfBits(row.enabled, row.odd, row.stick), &row) << row.letter;
    }
    EXPECT_EQ(tq::ParityOfLetter('X'), nullptr);
    EXPECT_EQ(tq::ParityOfRfc2217(0), nullptr);
    EXPECT_EQ(tq::ParityOfBits(false, true, true).letter, 'N');
    EXPECT_EQ(tq::SerialParityOfLetter('m'), tq::SERIAL_PARITY_MARK);
}

}  // namespace
