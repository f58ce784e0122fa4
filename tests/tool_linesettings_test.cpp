// The settings of an open line against a pseudo-terminal (which holds any
// framing it is given): what a query only asks, what a code sets, what a
// definition leaves out, what outlives a replug.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include "line/LineSettings.h"
#include "PtyPair.h"

namespace {

TEST(LineSettings, QueriesAskCodesSetAndTheLineSurvivesAReplug)
{
    kit::PtyPair first;
    ASSERT_TRUE(first.Ok()) << first.Error();
    CLineSettings line;
    std::string problem;
    // No stop field: one stop bit, not the code the definition holds.
    ASSERT_TRUE(line.SetUpOpened(first.Slave(), "X0:115200,E,7", &problem)) << problem;
    LineFraming runs = line.Running();
    EXPECT_EQ(runs.speed, 115200u);
    EXPECT_EQ(runs.parity, 'E');
    EXPECT_EQ(runs.dataBits, 7);
    EXPECT_EQ(runs.stopBits, 1);
    // A query (0) changes nothing; parity code 5 is space.
    EXPECT_EQ(line.SetBaud(0), 115200u);
    EXPECT_EQ(line.SetParity(0), 3);
    EXPECT_EQ(line.SetParity(5), 5);
    EXPECT_EQ(line.SetStopSize(2), 2);
    EXPECT_EQ(line.SetBaud(57600), 57600u);
    EXPECT_EQ(line.Running().parity, 'S');
    // A line that comes back runs what it last ran, not the definition.
    line.Closed();
    kit::PtyPair second;
    ASSERT_TRUE(second.Ok()) << second.Error();
    ASSERT_TRUE(line.SetUpOpened(second.Slave(), "X0:115200,E,7", &problem)) << problem;
    runs = line.Running();
    EXPECT_EQ(runs.speed, 57600u);
    EXPECT_EQ(runs.parity, 'S');
    EXPECT_EQ(runs.stopBits, 2);
    // One and a half stop bits, with five data bits, set and described so.
    EXPECT_EQ(line.SetDataSize(5), 5);
    EXPECT_EQ(line.SetStopSize(3), 3);
    EXPECT_NE(line.Describe().find(",5,1.5,"), std::string::npos) << line.Describe();
    // A purge of what the line received empties its input queue, and only that.
    ASSERT_EQ(write(second.Master(), "abc", 3), 3);
    int waiting = 0;
    for (int i = 0; i < 100 && (ioctl(second.Slave(), FIONREAD, &waiting) != 0 || waiting < 3); ++i)
        usleep(10000);
    ASSERT_EQ(waiting, 3);
    line.Purge(1);
    EXPECT_EQ(ioctl(second.Slave(), FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0);
    ASSERT_EQ(write(second.Master(), "de", 2), 2);
    usleep(50000);
    line.Purge(2);
    EXPECT_EQ(ioctl(second.Slave(), FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 2) << "a purge of what waits to go leaves what was received";
    // Its resting state is still the first opening's.
    std::string rests;
    EXPECT_TRUE(line.Rest(&rests));
    EXPECT_EQ(line.Running().speed, 115200u) << rests;
    EXPECT_EQ(line.Running().stopBits, 1) << rests;
}

}  // namespace
