// Definitions of 1 MiB and of random bytes handed to every entry point that
// takes outside text: nothing crashes, the fixed-size fields stay
// terminated, and a definition that does not fit is refused before any
// system resource is touched.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Fds.h"
#include "PtyLine.h"
#include "LoopbackPeer.h"
#include "NetDevice.h"
#include "ISerManager.h"
#include "Identifiers.h"
#include "SerCom.h"
#include "SerDio.h"
#include "SerManager.h"
#include "SerNet.h"
#include "SerUsb.h"
#include "SocketHandle.h"

namespace {

const std::size_t kMiB = 1 << 20;
const unsigned kSeed = 20240611;

std::string Repeat(const std::string& unit, std::size_t size)
{
    std::string s;
    s.reserve(size + unit.size());
    while (s.size() < size)
        s += unit;
    s.resize(size);
    return s;
}

// 1 MiB texts that walk the parsers' long paths: long names, long fields,
// separators only, a port digit at the very end.
std::vector<std::string> HugeDefinitions()
{
    std::mt19937 rng(kSeed);
    std::string random(kMiB, '\0');
    for (char& c : random)
        c = static_cast<char>(1 + rng() % 255);
    return {
        Repeat("a", kMiB),
        Repeat("7", kMiB),
        Repeat(":", kMiB),
        Repeat(",", kMiB),
        Repeat("1:", kMiB),
        Repeat("1.", kMiB),
        "ttyS1:" + Repeat("9", kMiB),
        "ttyS1:9600," + Repeat("N,", kMiB),
        Repeat("x", kMiB) + "1:9600,N,8,1",
        "127.0.0.1:" + Repeat("5", kMiB),
        Repeat("1.2.", kMiB) + "3:502",
        "u" + Repeat("9", kMiB) + ".5:6000",
        random,
    };
}

// Short random definitions over the characters that matter to the parsers,
// and over all bytes.
std::vector<std::string> RandomDefinitions(std::size_t count)
{
    static const char ALPHABET[] = "0123456789:,.-+ uUbBtyS.ENOMSns";
    std::mt19937 rng(kSeed + 1);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string s(rng() % 48, '\0');
        const bool anyByte = i % 2 == 0;
        for (char& c : s)
            c = anyByte ? static_cast<char>(1 + rng() % 255) : ALPHABET[rng() % (sizeof ALPHABET - 1)];
        out.push_back(s);
    }
    return out;
}

std::vector<std::string> AllDefinitions()
{
    std::vector<std::string> defs = HugeDefinitions();
    for (std::string& s : RandomDefinitions(3000))
        defs.push_back(std::move(s));
    return defs;
}

// For Open: any port digit comes after a name that cannot fit, so the
// device refuses the definition without opening a node.
std::string UnfitSerial(const std::string& def)
{
    return "tqser-hard-nonode" + def;
}

// For Open: only loopback destinations; broadcast mode is kept off the wire
// by never writing in it.
bool LoopbackOnly(const CSerNet& dev)
{
    const char* host = dev.m_szHost;
    if (host[0] == 'b' || host[0] == 'B')
        return true;
    const char* text = (host[0] == 'u' || host[0] == 'U') ? host + 1 : host;
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1)
        return true;
    return (ntohl(a.s_addr) >> 24) == 127;
}

void ExpectTerminated(const CSerCom& dev)
{
    ASSERT_NE(std::memchr(dev.m_szName, '\0', sizeof dev.m_szName), nullptr);
}

void ExpectTerminated(const CSerNet& dev)
{
    ASSERT_NE(std::memchr(dev.m_szHost, '\0', sizeof dev.m_szHost), nullptr);
}

TEST(HugeAndRandom, SerialEntryPoints)
{
    const int fdsBefore = fdtest::OpenFdCount();
    CSerCom kept(1);
    for (const std::string& def : AllDefinitions()) {
        SCOPED_TRACE(def.size() > 64 ? std::to_string(def.size()) + " bytes" : def);
        CSerCom::GetDefKind(def.c_str());
        CSerCom::GetDefType(def.c_str());
        CSerCom fresh(def.c_str());
        ExpectTerminated(fresh);
        EXPECT_EQ(kept.SetDef(def.c_str()), 1);
        ExpectTerminated(kept);
        EXPECT_LT(kept.m_strNote.size(), 96u);
        // A fresh device: without a port digit the name stays COM, a node
        // Linux does not have; with one, the name is too long.
        CSerCom opener(1);
        EXPECT_EQ(opener.Open(UnfitSerial(def).c_str()), 0);
        EXPECT_EQ(opener.GetHandle(), -1);
    }
    EXPECT_EQ(fdtest::OpenFdCount(), fdsBefore);
}

TEST(HugeAndRandom, SerialNameTooLongIsRefused)
{
    const int lowest = fdtest::LowestFreeFd();
    CSerCom dev(1);
    EXPECT_EQ(dev.Open((Repeat("pts/", kMiB) + "0:9600,N,8,1").c_str()), 0);
    EXPECT_TRUE(dev.m_bNameCut);
    EXPECT_EQ(std::strlen(dev.m_szName), sizeof dev.m_szName - 1);
    EXPECT_EQ(fdtest::LowestFreeFd(), lowest);
}

TEST(HugeAndRandom, NetworkEntryPoints)
{
    const int fdsBefore = fdtest::OpenFdCount();
    CSerNet kept(20600);
    unsigned char buf[64];
    for (const std::string& def : AllDefinitions()) {
        SCOPED_TRACE(def.size() > 64 ? std::to_string(def.size()) + " bytes" : def);
        CSerNet fresh(def.c_str());
        ExpectTerminated(fresh);
        EXPECT_EQ(kept.SetDef(def.c_str()), 1);
        ExpectTerminated(kept);
        EXPECT_LT(kept.m_strNote.size(), 96u);
        if (!LoopbackOnly(kept))
            continue;
        // Ends quickly: a cut host or no dotted quad fails before any
        // socket, a loopback port without listener refuses at once.
        if (kept.Open(nullptr) == 1) {
            const bool broadcast = kept.m_szHost[0] == 'b' || kept.m_szHost[0] == 'B';
            if (!broadcast)
                kept.Write(reinterpret_cast<const unsigned char*>(def.data()), static_cast<int>(std::min<std::size_t>(def.size(), 512)));
            kept.Read(buf, sizeof buf, 1);
            kept.Purge();
        }
        kept.Close();
    }
    EXPECT_EQ(fdtest::OpenFdCount(), fdsBefore);
}

TEST(HugeAndRandom, DigitalIoAndPlaceholderKeepTheText)
{
    for (const std::string& def : HugeDefinitions()) {
        CSerDio dio(def.c_str());
        EXPECT_EQ(dio.m_strNote, def.c_str());
        EXPECT_EQ(dio.SetDef(def.c_str()), 1);
        CSerUsb usb;
        EXPECT_EQ(usb.SetDef(def.c_str()), 1);
        EXPECT_EQ(usb.Open(def.c_str()), 0);
    }
}

TEST(HugeAndRandom, ManagerLookupsAndCreation)
{
    std::mt19937 rng(kSeed + 2);
    const int classes[] = {0, SER_KIND_COM, SER_KIND_COM485, SER_KIND_COMUSB, SER_KIND_NET, SER_KIND_USB, SER_KIND_DIO};
    for (int round = 0; round < 3; ++round) {
        CSerManager* mgr = static_cast<CSerManager*>(GetSerManager());
        for (const std::string& def : AllDefinitions()) {
            const int type = static_cast<int>((rng() & 0xFF00FFFFu) | static_cast<unsigned>(classes[rng() % 7]));
            ISerBase* dev = mgr->GetSer(def.c_str(), type);
            if (tq::ClassOfRequest(type) != tq::DeviceClass::Usb) {
                EXPECT_NE(dev, nullptr);
            }
            EXPECT_EQ(mgr->GetSer(def.c_str(), type), dev);
            mgr->FindType(static_cast<int>(rng()), def.c_str());
        }
        FreeSerManager();
    }
}

// Host texts made of digits and dots, starting and ending in a digit: the
// resolver decides such a text locally and never asks a name server.
std::string DottedOnly(const std::string& def)
{
    std::string s = "1";
    for (char c : def)
        s.push_back((c >= '0' && c <= '9') || c == '.' ? c : static_cast<char>('0' + static_cast<unsigned char>(c) % 10));
    s.push_back('1');
    return s;
}

TEST(HugeAndRandom, ToolkitTexts)
{
    for (const std::string& def : AllDefinitions()) {
        SCOPED_TRACE(def.size() > 64 ? std::to_string(def.size()) + " bytes" : def);
        const std::string host = DottedOnly(def);
        CSocketHandle::GetPortNumber(def.c_str());
        const unsigned long addr = CSocketHandle::GetIPAddress(host.c_str());
        const in_addr_t direct = inet_addr(host.c_str());
        if (direct != INADDR_NONE)
            EXPECT_EQ(addr, ntohl(direct));
        else
            EXPECT_EQ(addr, 0xFFFFFFFFUL);
        SockAddrIn sa;
        sa.CreateFrom(host.c_str(), def.c_str(), AF_INET);
        EXPECT_EQ(sa.sin_family, AF_INET);

        // The string functions with a small, an exact and a huge size.
        const int sizes[] = {1, 7, static_cast<int>(def.size()) + 1};
        for (int size : sizes) {
            std::vector<char> dest(static_cast<std::size_t>(size) + 1, 'X');
            StringCbCopyA(dest.data(), size, def.c_str());
            EXPECT_EQ(dest[static_cast<std::size_t>(size) - 1], '\0');
            EXPECT_EQ(dest[static_cast<std::size_t>(size)], 'X');
            StringCbPrintfA(dest.data(), size, "%s|%d", def.c_str(), size);
            EXPECT_EQ(dest[static_cast<std::size_t>(size) - 1], '\0');
            EXPECT_EQ(dest[static_cast<std::size_t>(size)], 'X');
            unsigned int length = 0;
            StringCbLengthA(def.c_str(), size, &length);
            EXPECT_EQ(length, std::min<std::size_t>(std::strlen(def.c_str()), static_cast<std::size_t>(size)));
        }
    }
}

// A negative length reaches the system as a huge size_t: the kernel then
// fills the host's buffer with whatever is waiting, past its end, or sends
// the memory behind the data. Checked with bytes waiting on both sides and
// a guard zone behind a 32-byte buffer.
struct Guarded {
    Guarded() { std::memset(block, '-', sizeof block); }
    unsigned char* Buf() { return block; }
    bool GuardIntact() const
    {
        for (std::size_t i = 32; i < sizeof block; ++i) {
            if (block[i] != '-')
                return false;
        }
        return true;
    }
    unsigned char block[4096];
};

TEST(NegativeLength, SerialDeviceRefuses)
{
    PtyLine pty;
    ASSERT_TRUE(pty.Ok());
    CSerCom dev(1);
    ASSERT_EQ(dev.Open(pty.Def("9600,N,8,1").c_str()), 1);
    ASSERT_EQ(write(pty.Master(), std::string(200, 'Z').data(), 200), 200);
    // On the heap: low addresses, where the kernel accepts even a huge size.
    std::unique_ptr<Guarded> g(new Guarded);
    for (int size : {-16, INT_MIN}) {
        EXPECT_EQ(dev.Read(g->Buf(), size, 0), -1);
        EXPECT_TRUE(g->GuardIntact());
        EXPECT_EQ(dev.Write(g->Buf(), size), -1);
    }
    EXPECT_EQ(dev.Read(g->Buf(), 32, 0), 32) << "the waiting bytes are still there";
    dev.Close();
}

TEST(NegativeLength, NetworkDeviceRefuses)
{
    LoopbackPeer peer;
    NetDevice dev(peer.Def());
    ASSERT_EQ(dev.Open(nullptr), 1);
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(peer.Send(std::string(200, 'Z')));
    ASSERT_TRUE(WaitEvents(dev.m_sock, POLLIN, 2000));
    // Bounds a send that would otherwise block on gigabytes never read.
    timeval bound{1, 0};
    setsockopt(dev.m_sock, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    std::unique_ptr<Guarded> g(new Guarded);
    // -16 is a size the 64-bit kernel accepts; INT_MIN one that a 32-bit
    // kernel accepts.
    for (int size : {-16, INT_MIN}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(dev.CSerNet::Read(g->Buf(), size, 500), -1);
        EXPECT_TRUE(g->GuardIntact()) << "bytes written past the buffer";
        EXPECT_EQ(dev.CSerNet::Write(g->Buf(), size), -1);
        EXPECT_EQ(peer.Receive(1, 100), "") << "memory behind the data went out";
    }
}

}  // namespace
