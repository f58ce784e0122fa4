// The manager: entry points, the two lookups, registration and destruction.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ISerManager.h"
#include "SerCom.h"
#include "SerManager.h"
#include "SerNet.h"

// Every device destructor destroys its lock: the order of these calls is
// the order in which the manager destroys its devices.
static std::vector<const volatile void*> g_destroyedLocks;

// Defined in the test program, this takes the place of the library's function for calls bound by
// the dynamic linker, so device destructors arrive here first.
extern "C" int pthread_spin_destroy(pthread_spinlock_t* lock)
{
    // The address alone is kept; the lock behind it may be gone by the time a test compares it.
    g_destroyedLocks.push_back(lock);
    using Fn = int (*)(pthread_spinlock_t*);
    // RTLD_NEXT searches past this definition. Calling pthread_spin_destroy by name here would
    // recurse without end.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_spin_destroy"));
    return real ? real(lock) : 0;
}

namespace {

// Each test starts with a manager and frees it afterwards, so no device registered by one test is
// found by the next.
class Manager : public ::testing::Test {
protected:
    void SetUp() override { m_mgr = GetSerManager(); }
    void TearDown() override { FreeSerManager(); }

    // Asks for the current manager instead of using m_mgr, which dangles once a test has freed the
    // manager itself. With no manager alive, the call makes an empty one.
    size_t Count() { return static_cast<CSerManager*>(GetSerManager())->m_devices.size(); }

    ISerManager* m_mgr = nullptr;
};

TEST(Entry, IdentificationValues)
{
    EXPECT_EQ(DllType(), 0);
    EXPECT_EQ(DllVersion(), 1);
    EXPECT_STREQ(DllNote(), "tqSer.so for ISerBase, support COM, DIO, Net and USB");
    // Compares addresses, not text: repeated calls must return the same string.
    EXPECT_EQ(DllNote(), DllNote());
}

TEST(Entry, SingletonLifecycle)
{
    FreeSerManager();  // without a manager: nothing happens
    ISerManager* a = GetSerManager();
    EXPECT_EQ(GetSerManager(), a);
    ASSERT_NE(a->GetSer("ttyS1:9600", 0), nullptr);
    FreeSerManager();
    EXPECT_EQ(CSerManager::m_pInstance, nullptr);
    auto* fresh = static_cast<CSerManager*>(GetSerManager());
    // The new manager may get the address of the freed one, so the empty list is the proof of a
    // fresh start, not a different pointer.
    EXPECT_TRUE(fresh->m_devices.empty());
    FreeSerManager();
}

TEST_F(Manager, SameRequestSameDevice)
{
    ISerBase* a = m_mgr->GetSer("ttyS1:9600,N,8,1", 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(m_mgr->GetSer("ttyS1:9600,N,8,1", 0), a);
    EXPECT_EQ(Count(), 1u);
}

// The number 0x100000 stands for port 0 and matches nothing here; the definition's own identifier,
// 0x100001, finds the device. The found device keeps its settings, so the new speed of 115200 is
// not applied.
TEST_F(Manager, SecondLookupFindsSerialByDefinition)
{
    ISerBase* a = m_mgr->GetSer("ttyS1:9600,N,8,1", 0);
    ISerBase* b = m_mgr->GetSer("ttyS1:115200,N,8,1", 0x100000);
    EXPECT_EQ(a, b);
    EXPECT_EQ(static_cast<CSerCom*>(b)->m_nBaud, 9600);
    EXPECT_EQ(Count(), 1u);
}

// Without a definition the new device is named COM, so a request for 0x110003 yields a device that
// carries 0x100003. Asking for 0x110003 again therefore misses, makes a second device, finds that
// its identifier 0x100003 is already registered, and drops it in favour of the first.
TEST_F(Manager, PortOnlyRequestTakesPlainSerialClassAndDropsDuplicate)
{
    ISerBase* a = m_mgr->GetSer(nullptr, 0x110003);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetType(), 0x100003);
    EXPECT_EQ(m_mgr->GetSer(nullptr, 0x100003), a);
    g_destroyedLocks.clear();
    EXPECT_EQ(m_mgr->GetSer(nullptr, 0x110003), a);
    EXPECT_EQ(g_destroyedLocks.size(), 1u);  // the device made on the way
    EXPECT_EQ(Count(), 1u);
}

// Neither the text nor the number added to the kind tells digital I/O devices apart, and the first
// request's text stays as the note.
TEST_F(Manager, DigitalIoIsOneDevice)
{
    ISerBase* a = m_mgr->GetSer("DIO0", SER_KIND_DIO);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetType(), 0x800001);
    EXPECT_EQ(m_mgr->GetSer("other", SER_KIND_DIO + 5), a);
    EXPECT_EQ(m_mgr->GetSer(nullptr, SER_KIND_DIO), a);
    EXPECT_STREQ(a->GetNote(), "DIO0");
    EXPECT_EQ(Count(), 1u);
}

// The caller's number lacks the host's last octet. The lookup adds it from the definition:
// 0x205078 + 0x05000000 gives 0x05205078, the device's own identifier. With 0x200000 the sum is
// 0x05200000, which has no port and so matches nothing.
TEST_F(Manager, NetworkAdjustmentFindsByPortAndOctet)
{
    ISerBase* a = m_mgr->GetSer("192.168.1.5:20600", 0x205078);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetType(), 0x05205078);
    // Found in the first lookup: no device is made and dropped on the way.
    g_destroyedLocks.clear();
    EXPECT_EQ(m_mgr->GetSer("192.168.1.5:20600", 0x205078), a);
    EXPECT_TRUE(g_destroyedLocks.empty());
    EXPECT_EQ(Count(), 1u);
    // No match first; the device made then is a duplicate and goes away.
    EXPECT_EQ(static_cast<CSerManager*>(m_mgr)->FindType(0x200000, "192.168.1.5:20600"), -1);
    g_destroyedLocks.clear();
    EXPECT_EQ(m_mgr->GetSer("192.168.1.5:20600", 0x200000), a);
    EXPECT_EQ(g_destroyedLocks.size(), 1u);
    EXPECT_EQ(Count(), 1u);
}

// The octet is the host's: a "." in the port text names no other host.
TEST_F(Manager, NetworkOctetComesFromTheHostText)
{
    ISerBase* five = m_mgr->GetSer("127.0.0.5:502", SER_KIND_NET + 502);
    ASSERT_NE(five, nullptr);
    // Reading the octet after the last "." of the whole text would give 5 here and return the
    // device of 127.0.0.5.
    ISerBase* seven = m_mgr->GetSer("127.0.0.7:502.5", SER_KIND_NET + 502);
    ASSERT_NE(seven, nullptr);
    EXPECT_NE(seven, five);
    EXPECT_EQ(seven->GetType(), 0x07200000 + 502);
    EXPECT_EQ(m_mgr->GetSer("127.0.0.7:502.5", SER_KIND_NET + 502), seven);
    // Octet 20 is 0x14 and port 6000 is 0x1770; the leading letter does not disturb the octet.
    EXPECT_EQ(m_mgr->GetSer("u10.0.0.20:6000", SER_KIND_NET + 6000)->GetType(), 0x14201770);
}

// The low 16 bits, 0x5078, give port 20600. The default host adds no octet term although it ends
// in .1, so the identifier equals the number asked for and the second call matches at once.
TEST_F(Manager, NetworkDefaultHostFromPort)
{
    ISerBase* a = m_mgr->GetSer(nullptr, 0x205078);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetType(), 0x205078);
    EXPECT_STREQ(a->GetNote(), "NET 20600 127.0.0.1:20600");
    EXPECT_EQ(m_mgr->GetSer(nullptr, 0x205078), a);
    EXPECT_EQ(Count(), 1u);
}

TEST_F(Manager, UsbIsNeverCreated)
{
    // The number decides the kind: this text would make a serial device if the number were 0.
    EXPECT_EQ(m_mgr->GetSer("ttyUSB0:9600", SER_KIND_USB), nullptr);
    EXPECT_EQ(m_mgr->GetSer(nullptr, SER_KIND_USB + 1), nullptr);
    EXPECT_EQ(Count(), 0u);
}

// Lookups go by the identifier the device has now, not the one it had when registered: after
// SetDef it changes from 0x100001 to 0x100004.
TEST_F(Manager, ChangedSettingsChangeTheLookup)
{
    ISerBase* a = m_mgr->GetSer("ttyS1:9600", 0);
    a->SetDef("ttyS4:9600");
    EXPECT_EQ(m_mgr->GetSer(nullptr, 0x100004), a);
    EXPECT_EQ(Count(), 1u);
}

// Two devices with one identifier: the one registered first answers.
TEST_F(Manager, FirstRegisteredMatchAnswers)
{
    ISerBase* a = m_mgr->GetSer("ttyS1:9600", 0);
    ISerBase* b = m_mgr->GetSer("ttyS3:9600", 0);
    ASSERT_NE(a, b);
    EXPECT_EQ(m_mgr->GetSer("ttyS3:9600", 0), b);
    a->SetDef("ttyS3:9600");
    EXPECT_EQ(m_mgr->GetSer("ttyS3:9600", 0), a);
    EXPECT_EQ(m_mgr->GetSer(nullptr, 0x100003), a);
    EXPECT_EQ(Count(), 2u);
}

// No port of a network definition makes an identifier of another class,
// which a serial request would then find.
TEST_F(Manager, NetworkPortOutOfRangeStaysInTheNetworkClass)
{
    ISerBase* net = m_mgr->GetSer("127.0.0.1:-17825789", SER_KIND_NET);
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->GetType() & 0xF00000, SER_KIND_NET);
    ISerBase* com = m_mgr->GetSer("ttyS3:9600", 0);
    EXPECT_NE(com, net);
    EXPECT_EQ(com->GetType(), 0x100003);
}

// A host thread sets the same definition again and again under the device
// lock while the manager's thread looks the device up by that definition:
// the device must carry its identifier throughout, or the manager makes a
// second device for the same line.
TEST_F(Manager, SettingTheSameDefinitionNeverHidesTheDevice)
{
    const char* def = "ttyUSB0:115200,N,8,1";
    ISerBase* dev = m_mgr->GetSer(def, 0);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(dev->GetType(), 0x120000);
    std::atomic<bool> stop{false};
    std::thread host([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            dev->Lock();
            dev->SetDef(def);
            dev->Unlock();
        }
    });
    g_destroyedLocks.clear();
    long others = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    // Ends after 1.5 seconds or at the iteration limit, whichever comes first.
    for (long i = 0; i < 50000000 && std::chrono::steady_clock::now() < end; ++i) {
        if (m_mgr->GetSer(def, 0) != dev)
            ++others;
    }
    stop = true;
    // The thread must end before TearDown destroys the device it is using.
    host.join();
    EXPECT_EQ(others, 0);
    // A duplicate that is made and dropped still returns dev, so the count of others misses it;
    // the destroyed lock gives it away.
    EXPECT_TRUE(g_destroyedLocks.empty()) << g_destroyedLocks.size() << " devices made and dropped";
    EXPECT_EQ(Count(), 1u);
}

// Each new device must not copy the whole registry.
TEST_F(Manager, RegistryGrowsGeometrically)
{
    auto& devices = static_cast<CSerManager*>(m_mgr)->m_devices;
    std::size_t capacity = devices.capacity();
    int growths = 0;
    for (int port = 1; port <= 1000; ++port) {
        ASSERT_NE(m_mgr->GetSer(nullptr, SER_KIND_NET + port), nullptr);
        if (devices.capacity() != capacity) {
            capacity = devices.capacity();
            ++growths;
        }
    }
    EXPECT_EQ(Count(), 1000u);
    // Doubling from empty reaches 1024 places in 11 growths, and a factor of 1.5 takes 18, so both
    // pass. Growing by one place per device would take 1000.
    EXPECT_LE(growths, 20);
}

TEST_F(Manager, FreeDestroysInReverseOrderWithoutClosing)
{
    std::vector<CSerBase*> made = {
        static_cast<CSerBase*>(m_mgr->GetSer("ttyS1:9600", 0)),
        static_cast<CSerBase*>(m_mgr->GetSer("10.0.0.2:502", SER_KIND_NET)),
        static_cast<CSerBase*>(m_mgr->GetSer(nullptr, SER_KIND_DIO)),
    };
    ASSERT_EQ(Count(), 3u);
    // The addresses are collected before FreeSerManager, while the devices still exist. Comparing
    // the whole vectors checks the number of destructions as well as their order.
    std::vector<const volatile void*> locks;
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        locks.push_back(&(*it)->m_lock);
    g_destroyedLocks.clear();
    FreeSerManager();
    EXPECT_EQ(g_destroyedLocks, locks);
}

TEST_F(Manager, ManyDevicesAndManyLifecycles)
{
    for (int round = 0; round < 50; ++round) {
        // Fetched anew each round, since the previous round ended by freeing the manager.
        ISerManager* mgr = GetSerManager();
        for (int port = 0; port < 20; ++port) {
            ASSERT_NE(mgr->GetSer(nullptr, SER_KIND_COM + port), nullptr);
            ASSERT_NE(mgr->GetSer(nullptr, SER_KIND_NET + 1000 + port), nullptr);
        }
        ASSERT_NE(mgr->GetSer(nullptr, SER_KIND_DIO), nullptr);
        // 20 serial ports, 20 network ports and one digital I/O device.
        EXPECT_EQ(Count(), 41u);
        FreeSerManager();
    }
}

// Threads of one host meet at a barrier and then ask at once: the first
// calls must make one manager, and each definition must be one device.
class ThreadedHost : public ::testing::Test {
protected:
    static const int THREADS = 16;
    static const int DEFS = 150;

    void SetUp() override
    {
        // No manager may exist when the threads start, or they would not compete to make the first
        // one.
        FreeSerManager();
        for (int i = 0; i < DEFS; ++i)
            m_defs.push_back("10.1." + std::to_string(i / 50) + "." + std::to_string(1 + i % 50) + ":" +
                             std::to_string(20000 + i));
        // The count must equal the number of threads that wait, or they would block forever.
        pthread_barrier_init(&m_barrier, nullptr, THREADS);
    }
    void TearDown() override
    {
        pthread_barrier_destroy(&m_barrier);
        FreeSerManager();
    }

    // Each thread's devices, indexed by definition.
    std::vector<std::vector<ISerBase*>> RunRound()
    {
        // Sized before the threads start. Each thread writes to its own elements, so the results
        // need no lock.
        std::vector<ISerManager*> managers(THREADS);
        std::vector<std::vector<ISerBase*>> got(THREADS, std::vector<ISerBase*>(DEFS));
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            // t is captured by value because the loop changes it while the threads run.
            threads.emplace_back([&, t] {
                std::vector<int> order(DEFS);
                for (int i = 0; i < DEFS; ++i)
                    order[i] = i;
                // A fixed seed per thread gives repeatable but different orders. Seeds start at 1
                // because this generator treats 0 like 1.
                std::shuffle(order.begin(), order.end(), std::minstd_rand(t + 1));
                // Waiting after the shuffle keeps the preparation from spreading out the first
                // calls.
                pthread_barrier_wait(&m_barrier);
                managers[t] = GetSerManager();
                for (int i : order)
                    got[t][i] = managers[t]->GetSer(m_defs[i].c_str(), SER_KIND_NET + 20000 + i);
            });
        }
        for (auto& th : threads)
            th.join();
        for (int t = 1; t < THREADS; ++t)
            EXPECT_EQ(managers[t], managers[0]) << "thread " << t << " got another manager";
        return got;
    }

    std::vector<std::string> m_defs;
    pthread_barrier_t m_barrier;
};

TEST_F(ThreadedHost, OneManagerAndOneDevicePerDefinition)
{
    for (int round = 0; round < 5; ++round) {
        const auto got = RunRound();
        int duplicates = 0;
        for (int i = 0; i < DEFS; ++i) {
            ASSERT_NE(got[0][i], nullptr);
            for (int t = 1; t < THREADS; ++t)
                duplicates += got[t][i] != got[0][i];
        }
        EXPECT_EQ(duplicates, 0) << "round " << round;
        // The registry's size also shows extra devices that were registered but handed to no
        // thread.
        EXPECT_EQ(static_cast<CSerManager*>(GetSerManager())->m_devices.size(),
                  static_cast<std::size_t>(DEFS));
        // The next round must again start without a manager.
        FreeSerManager();
    }
}

// Owners change their devices' settings (Open and SetDef take definitions
// in, SetPort a port) while other threads look devices up: the lookups of
// a device nobody changes always find it, and nothing races.
TEST_F(ThreadedHost, SettingsChangeBesideLookups)
{
    ISerManager* mgr = GetSerManager();
    ISerBase* stable = mgr->GetSer("10.8.0.1:40000", SER_KIND_NET + 40000);
    ISerBase* net = mgr->GetSer("10.9.0.1:30000", SER_KIND_NET + 30000);
    ISerBase* com = mgr->GetSer("ttyS1:9600,N,8,1", 0);
    ASSERT_NE(stable, nullptr);
    ASSERT_NE(net, nullptr);
    ASSERT_NE(com, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 3000; ++i) {
            net->SetDef(i % 2 ? "10.9.0.2:30001" : "10.9.0.1:30000");
            // Values from 65536 up change the port in the identifier, here to the low 16 bits,
            // 30001 or 30000; a smaller value would leave the identifier alone.
            net->SetPort(i % 2 ? 0x10000 + 30001 : 0x10000 + 30000);
            com->SetDef(i % 2 ? "ttyS2:19200,E,7,1" : "ttyS1:9600,N,8,1");
        }
        // Ends the lookup threads early once there are no more changes to run beside.
        stop = true;
    });
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100000 && !stop; ++i) {
                misses += mgr->GetSer("10.8.0.1:40000", SER_KIND_NET + 40000) != stable;
                // The results of this call and the next are ignored: which device answers depends
                // on how far the changing thread has got.
                mgr->GetSer(nullptr, SER_KIND_NET + 30001);
                mgr->GetSer("ttyS2:19200", 0);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(misses.load(), 0);
}

}  // namespace
