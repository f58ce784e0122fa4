// The digital I/O device against the simulated driver.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "FakeDio.h"
#include "SerDio.h"

namespace {

using fakedio::Call;

// Each test starts from a reset fake driver and judges the device by the return values and by the
// calls the fake recorded. TearDown may close a device that was never opened or is already closed,
// since Close returns 1 there too.
class Dio : public ::testing::Test {
protected:
    void SetUp() override { fakedio::Reset(); }
    void TearDown() override { m_dev.Close(); }

    // Keeps the recorded order, so index 0 is the earliest call of that kind. The result is a
    // copy: ask again after further device calls.
    std::vector<Call> CallsOf(Call::Kind kind)
    {
        std::vector<Call> out;
        for (const Call& c : fakedio::Calls())
            if (c.kind == kind)
                out.push_back(c);
        return out;
    }

    CSerDio m_dev{nullptr};
};

TEST_F(Dio, ClosedDeviceTouchesNothing)
{
    // Buffer and lengths are valid ones, so the -1 results below come from the closed state and
    // not from the arguments.
    unsigned char buf[8] = {2, 1};
    EXPECT_STREQ(m_dev.GetNote(), "TQI1:");
    EXPECT_EQ(m_dev.GetType(), 0x800001);
    EXPECT_EQ(m_dev.IsOpened(), 0);
    EXPECT_EQ(m_dev.GetHandle(), -1);
    EXPECT_EQ(m_dev.Read(buf, 8, 0), -1);
    EXPECT_EQ(m_dev.Write(buf, 2), -1);
    EXPECT_EQ(m_dev.Close(), 1);
    EXPECT_TRUE(fakedio::Calls().empty());
}

TEST(DioNote, DefinitionKeptVerbatimAndNothingElseChanges)
{
    CSerDio dio("DIO0");
    EXPECT_STREQ(dio.GetNote(), "DIO0");
    EXPECT_EQ(dio.GetType(), 0x800001);
    CSerDio empty("");
    EXPECT_STREQ(empty.GetNote(), "");
    // SetDef returns 1 but leaves the note alone; a definition passed to Open does replace it.
    EXPECT_EQ(dio.SetDef("ttyS1:9600"), 1);
    EXPECT_STREQ(dio.GetNote(), "DIO0");
    EXPECT_EQ(dio.SetPort(5), 0);
    EXPECT_EQ(dio.Purge(), 0);
    EXPECT_EQ(dio.SetBaud(9600), 0);
    EXPECT_EQ(dio.GetType(), 0x800001);
}

TEST_F(Dio, OpenReadsWriteClose)
{
    EXPECT_EQ(m_dev.Open(nullptr), 1);
    EXPECT_STREQ(m_dev.GetNote(), "TQI1:");
    ASSERT_GE(m_dev.GetHandle(), 0);
    auto opens = CallsOf(Call::Open);
    ASSERT_EQ(opens.size(), 1u);
    // The access mode is a field, not a flag, so it is masked out and compared whole.
    EXPECT_EQ(opens[0].a & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(opens[0].a & O_CLOEXEC);
    // Asks the descriptor itself, where the line above checks only the flags requested.
    EXPECT_TRUE(fcntl(m_dev.GetHandle(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(m_dev.Close(), 1);
    EXPECT_EQ(m_dev.GetHandle(), -1);
    EXPECT_EQ(CallsOf(Call::Close).size(), 1u);
}

TEST_F(Dio, OpenWithDefinitionReplacesNoteEvenWhenNodeIsMissing)
{
    fakedio::SetPresent(false);
    EXPECT_EQ(m_dev.Open("DIO7"), 0);
    EXPECT_STREQ(m_dev.GetNote(), "DIO7");
    EXPECT_EQ(m_dev.GetHandle(), -1);
    EXPECT_EQ(m_dev.IsOpened(), 0);
    // Only null keeps the note; "" is a definition like any other.
    EXPECT_EQ(m_dev.Open(nullptr), 0);
    EXPECT_STREQ(m_dev.GetNote(), "DIO7");
    EXPECT_EQ(m_dev.Open(""), 0);
    EXPECT_STREQ(m_dev.GetNote(), "");
}

TEST_F(Dio, ReopenClosesTheHeldDescriptor)
{
    ASSERT_EQ(m_dev.Open(nullptr), 1);
    ASSERT_EQ(m_dev.Open(nullptr), 1);
    // Two opens and one recorded close leave one descriptor, so reopening leaks none.
    EXPECT_EQ(fakedio::OpenCount(), 1);
    EXPECT_EQ(CallsOf(Call::Close).size(), 1u);
}

TEST_F(Dio, ReadPositionsAtSixBeforeEveryRead)
{
    // The explicit length 4 keeps the zero byte, at which a plain C string would end.
    fakedio::SetInput(std::string("\x01\x00\x01\x01", 4), 6);
    ASSERT_EQ(m_dev.Open(nullptr), 1);
    unsigned char buf[16] = {};
    EXPECT_EQ(m_dev.Read(buf, 16, 0), 1);  // several bytes: still 1
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), std::string("\x01\x00\x01\x01", 4));
    EXPECT_EQ(m_dev.Read(buf, 2, 5000), 1);  // the time-out changes nothing
    fakedio::SetInput("", 6);
    EXPECT_EQ(m_dev.Read(buf, 16, 0), 0);  // nothing at the offset: no block read
    // A failing read gives 0, just like absent input; only the null buffer below gives -1.
    fakedio::SetReadFails(true);
    EXPECT_EQ(m_dev.Read(buf, 16, 0), 0);
    EXPECT_EQ(m_dev.Read(nullptr, 16, 0), -1);

    std::vector<Call> io;
    for (const Call& c : fakedio::Calls())
        if (c.kind == Call::Seek || c.kind == Call::Read)
            io.push_back(c);
    // Four reads reach the driver, each as a seek and a read, which makes 8 entries; the
    // null-buffer call adds none. Stopping here on a mismatch also keeps io[i + 1] in range.
    ASSERT_EQ(io.size(), 8u);
    for (size_t i = 0; i < io.size(); i += 2) {
        EXPECT_EQ(io[i].kind, Call::Seek);
        EXPECT_EQ(io[i].a, 6);
        EXPECT_EQ(io[i].b, SEEK_SET);
        EXPECT_EQ(io[i + 1].kind, Call::Read);
    }
    // Odd entries are the reads: the caller's sizes, 16 and then 2, arrive unchanged.
    EXPECT_EQ(io[1].a, 16);
    EXPECT_EQ(io[3].a, 2);
}

TEST_F(Dio, WriteIssuesLevelRequestWithLinePlusOne)
{
    ASSERT_EQ(m_dev.Open(nullptr), 1);
    const unsigned char low[] = {2, 0};
    const unsigned char high[] = {2, 7};
    const unsigned char top[] = {255, 1, 9, 9};
    EXPECT_EQ(m_dev.Write(low, 2), 0);
    EXPECT_EQ(m_dev.Write(high, 2), 0);
    EXPECT_EQ(m_dev.Write(top, 4), 0);
    ISerBase& base = m_dev;
    // This overload takes no length. 'A' is 65, so the request carries 66, and the character '1'
    // is nonzero, so the level is 1.
    EXPECT_EQ(base.Write(reinterpret_cast<const unsigned char*>("A1")), 0);
    auto req = CallsOf(Call::Ioctl);
    ASSERT_EQ(req.size(), 4u);
    EXPECT_EQ(req[0].a, 0);
    EXPECT_EQ(req[0].b, 3);
    EXPECT_EQ(req[1].a, 1);
    EXPECT_EQ(req[1].b, 3);
    EXPECT_EQ(req[2].a, 1);
    EXPECT_EQ(req[2].b, 256);
    EXPECT_EQ(req[3].a, 1);
    EXPECT_EQ(req[3].b, 66);
}

// A refused request is no request done; an unpositioned read no input.
TEST_F(Dio, DriverFailuresAreReported)
{
    ASSERT_EQ(m_dev.Open(nullptr), 1);
    const unsigned char high[] = {2, 1};
    fakedio::SetIoctlFails(true);
    EXPECT_EQ(m_dev.Write(high, 2), -1);
    fakedio::SetIoctlFails(false);
    EXPECT_EQ(m_dev.Write(high, 2), 0);

    fakedio::SetInput("in", 6);
    unsigned char buf[4] = {};
    fakedio::SetSeekFails(true);
    EXPECT_EQ(m_dev.Read(buf, 4, 0), 0);
    // After a failed seek no read may follow, as it would take bytes from the wrong position.
    EXPECT_TRUE(CallsOf(Call::Read).empty());
    fakedio::SetSeekFails(false);
    EXPECT_EQ(m_dev.Read(buf, 4, 0), 1);
    // The refused request is recorded as well, so both writes count.
    EXPECT_EQ(CallsOf(Call::Ioctl).size(), 2u);
}

TEST_F(Dio, ShortOrNullWriteIssuesNothing)
{
    // The device is open, so each -1 below is due to the arguments: a request needs two bytes,
    // line and level.
    ASSERT_EQ(m_dev.Open(nullptr), 1);
    const unsigned char one[] = {3};
    EXPECT_EQ(m_dev.Write(one, 1), -1);
    EXPECT_EQ(m_dev.Write(one, 0), -1);
    EXPECT_EQ(m_dev.Write(nullptr, 2), -1);
    ISerBase& base = m_dev;
    EXPECT_EQ(base.Write(reinterpret_cast<const unsigned char*>("A")), -1);
    EXPECT_TRUE(CallsOf(Call::Ioctl).empty());
}

}  // namespace
