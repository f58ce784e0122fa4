// The node rule that the module and the tool share.
#include <gtest/gtest.h>

#include "SerPath.h"

namespace {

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

}  // namespace
