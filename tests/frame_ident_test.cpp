// Type identifiers derived from serial names and definitions.
#include <gtest/gtest.h>

#include "SerCom.h"
#include "SerNet.h"

namespace {

struct KindCase {
    const char* name;
    int kind;
};

class DefKind : public ::testing::TestWithParam<KindCase> {};

// The name is streamed after the check so that a failure tells which row broke, as the rows run
// under numbers.
TEST_P(DefKind, FirstMatchingPrefixDecides)
{
    EXPECT_EQ(CSerCom::GetDefKind(GetParam().name), GetParam().kind) << GetParam().name;
}

// Letter case does not count, and a prefix must be there in full: "ttyEC" already gives
// SER_KIND_COMUSB, while "ttyEX" and "ttyXR" stop short and fall back to SER_KIND_COM, as do the
// empty name and "xESL", where the prefix is not at the start.
INSTANTIATE_TEST_SUITE_P(Names, DefKind, ::testing::Values(
    KindCase{"esl", SER_KIND_COM485}, KindCase{"ESL3:9600", SER_KIND_COM485},
    KindCase{"ttyXRUSB0", SER_KIND_COM485}, KindCase{"TTYEXAR0", SER_KIND_COM485},
    KindCase{"ttySBC1", SER_KIND_COM485}, KindCase{"RS4850", SER_KIND_COM485},
    KindCase{"ttyUSB0", SER_KIND_COMUSB}, KindCase{"ttyft1", SER_KIND_COMUSB},
    KindCase{"ttyEC2", SER_KIND_COMUSB}, KindCase{"ttyACM0", SER_KIND_COMUSB},
    KindCase{"ttyS0", SER_KIND_COM}, KindCase{"ttyAMA0", SER_KIND_COM},
    KindCase{"ES", SER_KIND_COM}, KindCase{"", SER_KIND_COM},
    KindCase{"ttyXR", SER_KIND_COM},
    // Cut short inside a prefix, or two prefixes that share "ttyE".
    KindCase{"t", SER_KIND_COM}, KindCase{"tty", SER_KIND_COM}, KindCase{"ttyE", SER_KIND_COM},
    KindCase{"ttyEX", SER_KIND_COM}, KindCase{"ttyEC", SER_KIND_COMUSB}, KindCase{"TtYaCm0", SER_KIND_COMUSB},
    KindCase{"rs48", SER_KIND_COM}, KindCase{"ttU", SER_KIND_COM}, KindCase{"xESL", SER_KIND_COM}));

struct TypeCase {
    const char* def;
    int type;
};

class DefType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(DefType, OneDigitBeforeTheColonIsThePort)
{
    EXPECT_EQ(CSerCom::GetDefType(GetParam().def), GetParam().type) << GetParam().def;
}

// With a colon the result is the kind plus the single digit before it: "ESL3:9600" gives 0x110000
// + 3, and "ttyS12:9600" gives port 2, not 12. Text before a comma is read as a plain number
// instead, so "12,ttyS1:9600" gives 12 and "COM,1:9600" gives 0.
INSTANTIATE_TEST_SUITE_P(Definitions, DefType, ::testing::Values(
    TypeCase{"", 0}, TypeCase{"ttyS1:9600,N,8,1", 0x100001},
    TypeCase{"ttyUSB0:115200,N,8,1", 0x120000}, TypeCase{"ESL3:9600", 0x110003},
    TypeCase{"esl2:9600", 0x110002}, TypeCase{"COM3:9600,N,8,1", 0x100003},
    TypeCase{"ttyS12:9600", 0x100002}, TypeCase{"ttyS2:9600", 0x100002},
    TypeCase{"RS485:9600", 0x110005}, TypeCase{"ttyS1", 0},
    TypeCase{"ttyS:9600", 0}, TypeCase{"COM,1:9600", 0}, TypeCase{"7", 7},
    TypeCase{"12,ttyS1:9600", 12}, TypeCase{"1:", 0x100001},
    // The field is read through 15 characters at most.
    TypeCase{"0000000000000009,x", 0}, TypeCase{"000000000000009,x", 9}));

TEST(DefType, NullGivesZero)
{
    EXPECT_EQ(CSerCom::GetDefType(nullptr), 0);
}

// A bare "ttyS1" is left out on purpose of this list: GetDefType gives 0 for it, as it has no
// separator.
TEST(DefType, AgreesWithTheDeviceForTheUsualForm)
{
    for (const char* def : {"ttyS1:9600,N,8,1", "ttyUSB0:115200", "ESL3:9600", "pts/1:9600", "ttyS12:9600"}) {
        CSerCom dev(def);
        EXPECT_EQ(dev.GetType(), CSerCom::GetDefType(def)) << def;
    }
}

TEST(Identifiers, NetworkOctetMakesNegativeValues)
{
    CSerNet dev("192.168.1.200:20600");
    // The last octet 200 is 0xC8 in the top byte, above 0x200000 + 20600 (0x5078). That sets the
    // sign bit, hence the cast before comparing.
    EXPECT_EQ(static_cast<unsigned>(dev.GetType()), 0xC8205078u);
    EXPECT_LT(dev.GetType(), 0);
}

TEST(Identifiers, SerialFromPortNumber)
{
    CSerCom dev(12);
    EXPECT_EQ(dev.GetType(), 0x10000C);
}

}  // namespace
