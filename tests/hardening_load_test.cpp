// Load on the manager and the locks: the manager's life cycle many times
// over with devices of every kind (no leak under LeakSanitizer), a registry
// of 1,000 devices, and the locks of devices of every kind taken by 8
// threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ISerManager.h"
#include "SerManager.h"

#if defined(__SANITIZE_ADDRESS__)
#define TQSER_HARD_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TQSER_HARD_LSAN 1
#endif
#endif
#ifdef TQSER_HARD_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

const int kLifeCycles = 1000;

CSerManager* Manager()
{
    return static_cast<CSerManager*>(GetSerManager());
}

// Each test starts and ends without a manager, whatever the last one left.
class Load : public ::testing::Test {
protected:
    void SetUp() override { FreeSerManager(); }
    void TearDown() override { FreeSerManager(); }
};

// One request of every kind, by definition and by number.
void CreateEveryKind(ISerManager* mgr)
{
    EXPECT_NE(mgr->GetSer("ttyS1:9600,N,8,1", 0), nullptr);
    EXPECT_NE(mgr->GetSer("ESL3:9600", SER_KIND_COM485), nullptr);
    EXPECT_NE(mgr->GetSer("ttyUSB0:115200,N,8,1", SER_KIND_COMUSB), nullptr);
    EXPECT_NE(mgr->GetSer(nullptr, SER_KIND_COM + 12), nullptr);
    EXPECT_NE(mgr->GetSer("192.168.1.5:502", SER_KIND_NET + 502), nullptr);
    EXPECT_NE(mgr->GetSer("u10.0.0.20:6000", SER_KIND_NET), nullptr);
    EXPECT_NE(mgr->GetSer("b:7000", SER_KIND_NET + 7000), nullptr);
    EXPECT_NE(mgr->GetSer(nullptr, SER_KIND_NET + 20600), nullptr);
    EXPECT_NE(mgr->GetSer("TQI1:", SER_KIND_DIO), nullptr);
    EXPECT_EQ(mgr->GetSer("usb", SER_KIND_USB), nullptr);
    // Requests that find an earlier device: by identifier, and through
    // RegisterNew after creating one that is destroyed again.
    EXPECT_NE(mgr->GetSer(nullptr, SER_KIND_COM485 + 3), nullptr);
    EXPECT_NE(mgr->GetSer("192.168.1.5:502", SER_KIND_NET), nullptr);
}

TEST_F(Load, ManagerLifeCycleWithoutLeak)
{
    for (int i = 0; i < kLifeCycles; ++i) {
        CreateEveryKind(GetSerManager());
        ASSERT_EQ(Manager()->m_devices.size(), 9u);
        FreeSerManager();
        ASSERT_EQ(CSerManager::m_pInstance, nullptr);
    }
    FreeSerManager();
#ifdef TQSER_HARD_LSAN
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer reported leaks above";
#endif
}

TEST_F(Load, RegistryOfThousandDevices)
{
    CSerManager* mgr = Manager();
    std::vector<ISerBase*> devices;
    std::vector<std::pair<std::string, int>> requests;
    for (int i = 0; i < 500; ++i)
        requests.emplace_back("", SER_KIND_COM + 100 + i);
    for (int i = 0; i < 499; ++i) {
        const int port = 2000 + i;
        requests.emplace_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":" + std::to_string(port),
                              SER_KIND_NET + port);
    }
    requests.emplace_back("TQI1:", SER_KIND_DIO);
    for (const auto& r : requests) {
        ISerBase* dev = mgr->GetSer(r.first.empty() ? nullptr : r.first.c_str(), r.second);
        ASSERT_NE(dev, nullptr);
        devices.push_back(dev);
    }
    ASSERT_EQ(mgr->m_devices.size(), 1000u);
    EXPECT_EQ(std::set<ISerBase*>(devices.begin(), devices.end()).size(), 1000u);
    // Every request again, from the last: the same device, nothing added.
    for (std::size_t i = requests.size(); i-- > 0;) {
        const auto& r = requests[i];
        EXPECT_EQ(mgr->GetSer(r.first.empty() ? nullptr : r.first.c_str(), r.second), devices[i]);
    }
    EXPECT_EQ(mgr->m_devices.size(), 1000u);
    FreeSerManager();
    EXPECT_EQ(Manager()->m_devices.size(), 0u);
    FreeSerManager();
}

// The frame tests cover one device; here threads share devices of every
// kind, so a lock or busy flag that leaked between devices would show.
TEST_F(Load, EightThreadsLockDevicesOfEveryKind)
{
    ISerManager* mgr = GetSerManager();
    std::vector<ISerBase*> devs = {mgr->GetSer("ttyS1:9600", 0), mgr->GetSer("127.0.0.1:502", SER_KIND_NET + 502),
                                   mgr->GetSer(nullptr, SER_KIND_DIO)};
    for (ISerBase* d : devs)
        ASSERT_NE(d, nullptr);
    const int kThreads = 8;
    const int kRounds = 50000;
    std::vector<long> counters(devs.size(), 0);
    std::atomic<int> notBusy{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::size_t k = static_cast<std::size_t>(t + i) % devs.size();
                devs[k]->Lock();
                if (!devs[k]->IsBusy())
                    ++notBusy;
                ++counters[k];
                devs[k]->Unlock();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    long total = 0;
    for (long c : counters)
        total += c;
    EXPECT_EQ(total, static_cast<long>(kThreads) * kRounds);
    for (std::size_t k = 0; k < devs.size(); ++k) {
        long expected = 0;
        for (int t = 0; t < kThreads; ++t) {
            for (int i = 0; i < kRounds; ++i)
                expected += static_cast<std::size_t>(t + i) % devs.size() == k;
        }
        EXPECT_EQ(counters[k], expected) << "device " << k;
        EXPECT_FALSE(devs[k]->IsBusy());
    }
    EXPECT_EQ(notBusy.load(), 0);
    FreeSerManager();
}

}  // namespace
