// The defaults every device shares, seen through a device that keeps them
// all, and the host's lock and observer list.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "SerUsb.h"

namespace {

// Makes a made-up but distinct address for each n, so Obs(2) is 0x2000. The observer tests only
// store and compare these pointers; there is no object behind them, so a call that notified
// observers must not run on such a list.
ISerObserver* Obs(int n)
{
    return reinterpret_cast<ISerObserver*>(static_cast<intptr_t>(0x1000 * n));
}

TEST(BaseDefaults, PlaceholderKeepsEveryDefault)
{
    CSerUsb usb;
    ISerBase& dev = usb;
    unsigned char buf[4] = {1, 2, 3, 0};
    EXPECT_EQ(dev.GetType(), 0x100001);
    EXPECT_STREQ(dev.GetNote(), "CSerBase");
    EXPECT_FALSE(dev.IsBusy());
    EXPECT_EQ(dev.IsOpened(), 0);
    EXPECT_EQ(dev.Open("ttyS1:9600"), 0);
    EXPECT_EQ(dev.Open(nullptr), 0);
    EXPECT_EQ(dev.Close(), 0);
    EXPECT_EQ(dev.Purge(), 0);
    EXPECT_EQ(dev.SetPort(5), 0);
    EXPECT_EQ(dev.SetBaud(115200), 0);
    EXPECT_EQ(dev.GetHandle(), -1);
    EXPECT_EQ(dev.Read(buf, 4, 100), -1);
    EXPECT_EQ(dev.Write(buf, 3), -1);
    EXPECT_EQ(dev.Write(buf), -1);
    // Answers 1 for a definition and for null alike, but the text is not applied: the type read
    // next is still 0x100001.
    EXPECT_EQ(dev.SetDef("ttyS1:9600"), 1);
    EXPECT_EQ(dev.SetDef(nullptr), 1);
    EXPECT_EQ(dev.GetType(), 0x100001);
    EXPECT_EQ(usb.m_nTimeoutMultiplier, 6);
    EXPECT_EQ(usb.m_nTimeoutConstant, 100);
}

TEST(BaseDefaults, PortFromConstructor)
{
    CSerBase dev(7);
    // The port number sits in the low digits of the type: 7 gives 0x100007, where the placeholder
    // above shows 0x100001.
    EXPECT_EQ(dev.GetType(), 0x100007);
}

TEST(BaseDefaults, SetTimeoutStoresWithoutCheck)
{
    CSerBase dev(1);
    // A zero multiplier and a negative constant are taken as they are, so any range check is up to
    // the caller.
    EXPECT_EQ(dev.SetTimeout(0, -5), 1);
    EXPECT_EQ(dev.m_nTimeoutMultiplier, 0);
    EXPECT_EQ(dev.m_nTimeoutConstant, -5);
}

// Records what reaches the two-argument Write.
class LengthProbe : public CSerBase {
public:
    LengthProbe() : CSerBase(1) {}
    using CSerBase::Write;
    int Write(const unsigned char*, int len) override
    {
        // The return value carries the length on top of 40, so a test sees both that this override
        // ran and that its result was handed back unchanged.
        m_lastLen = len;
        return 40 + len;
    }
    // A length no test passes: finding it still here means the two-argument Write was not reached.
    int m_lastLen = -99;
};

TEST(BaseDefaults, TextWriteCountsBytesBeforeZero)
{
    LengthProbe dev;
    ISerBase& base = dev;
    EXPECT_EQ(base.Write(reinterpret_cast<const unsigned char*>("")), 40);
    EXPECT_EQ(dev.m_lastLen, 0);
    // The literal holds seven characters, but the count stops at the embedded zero: length 3,
    // hence 40 + 3 = 43. Data containing zero bytes needs the overload with a length.
    EXPECT_EQ(base.Write(reinterpret_cast<const unsigned char*>("abc\0def")), 43);
    EXPECT_EQ(dev.m_lastLen, 3);
}

// Every device reaches its Write of a text through the base.
TEST(BaseDefaults, TextWriteOfNullFailsAndSendsNothing)
{
    LengthProbe dev;
    ISerBase& base = dev;
    EXPECT_EQ(base.Write(static_cast<const unsigned char*>(nullptr)), -1);
    EXPECT_EQ(dev.m_lastLen, -99);
}

TEST(BaseObservers, InsertAndRemoveKeepOrderAndUniqueness)
{
    CSerBase dev(1);
    EXPECT_EQ(dev.InsertObserver(nullptr), -1);
    EXPECT_TRUE(dev.m_observers.empty());
    EXPECT_EQ(dev.InsertObserver(Obs(1)), 0);
    EXPECT_EQ(dev.InsertObserver(Obs(2)), 1);
    EXPECT_EQ(dev.InsertObserver(Obs(3)), 2);
    // A second insert of the same observer adds nothing and returns the index it already has, here
    // 1.
    EXPECT_EQ(dev.InsertObserver(Obs(2)), 1);
    EXPECT_EQ(dev.m_observers.size(), 3u);
    // Removal returns the index the observer had, and the later ones move up, so indexes kept from
    // earlier inserts go stale.
    EXPECT_EQ(dev.RemoveObserver(Obs(1)), 0);
    EXPECT_EQ(dev.m_observers, (std::vector<ISerObserver*>{Obs(2), Obs(3)}));
    EXPECT_EQ(dev.RemoveObserver(Obs(1)), -1);
    EXPECT_EQ(dev.RemoveObserver(nullptr), -1);
}

TEST(BaseLock, BusyWhileHeld)
{
    CSerBase dev(1);
    dev.Lock();
    EXPECT_TRUE(dev.IsBusy());
    dev.Unlock();
    EXPECT_FALSE(dev.IsBusy());
}

TEST(BaseLock, SerialisesThreadsAndFlagHoldsUnderLock)
{
    CSerBase dev(1);
    const int kThreads = 8;
    const int kRounds = 20000;
    // Deliberately a plain long: only the device's lock protects it. If two threads were ever
    // inside together, increments could get lost and the sum fall short of 8 * 20000 = 160000.
    long counter = 0;
    std::atomic<int> flagMissing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                dev.Lock();
                // Checked while this thread holds the lock. An Unlock that cleared the flag only
                // after letting the next thread in could be caught here.
                if (!dev.IsBusy())
                    ++flagMissing;
                ++counter;
                dev.Unlock();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(flagMissing.load(), 0);
    EXPECT_FALSE(dev.IsBusy());
}

}  // namespace
