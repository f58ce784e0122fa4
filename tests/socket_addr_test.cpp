#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cstring>
#include <dlfcn.h>
#include <netdb.h>
#include <string>
#include <unistd.h>

#include "ResolverFiles.h"
#include "SocketHandle.h"

// Counts the module's name look-ups; the binary exports this definition, so
// the module's calls reach it before the C library's.
namespace {
std::atomic<int> g_hostLookups{0};
}

extern "C" hostent* gethostbyname(const char* name)
{
    using Fn = hostent* (*)(const char*);
    // RTLD_NEXT finds the definition that follows this one in the search order; calling
    // gethostbyname by its name here would recurse without end. The static keeps the pointer, so
    // dlsym runs once.
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "gethostbyname"));
    ++g_hostLookups;
    return real(name);
}

namespace {

// The explicit length keeps the zero bytes in the string, so comparing two results covers the
// whole record, sin_zero included.
std::string Bytes(const SockAddrIn& a)
{
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
}

// What the local host is called and where it lies, found the way a reader
// of the resolver files would find it.
struct LocalHost {
    std::string name;
    std::string address;
    unsigned long addressHost = 0;
};

LocalHost ExpectedLocalHost()
{
    LocalHost local;
    char name[260] = {};
    // One byte is held back, so the zero-filled array stays terminated even when a long host name
    // is cut.
    gethostname(name, sizeof name - 1);
    local.name = name;
    // This look-up passes through the counter as well. If it fails, the address stays empty and
    // the name is what gethostname gave.
    if (const hostent* h = gethostbyname(name)) {
        local.name = h->h_name;
        in_addr a;
        // The first address is four bytes in network order. inet_ntoa reuses a static buffer, so
        // its text goes into the string at once; ntohl gives the host-order number that
        // GetIPAddress is compared with.
        std::memcpy(&a, h->h_addr_list[0], 4);
        local.address = inet_ntoa(a);
        local.addressHost = ntohl(a.s_addr);
    }
    return local;
}

TEST(SockAddrIn, IsExactlyTheZeroedSystemRecord)
{
    SockAddrIn a;
    // Size and pointer must match the system's record exactly, because the object itself is handed
    // over as a sockaddr, without a copy.
    EXPECT_EQ(sizeof a, 16u);
    EXPECT_EQ(a.Size(), 16);
    EXPECT_EQ(Bytes(a), std::string(16, '\0'));
    EXPECT_TRUE(a.IsNull());
    EXPECT_EQ(static_cast<sockaddr*>(a), reinterpret_cast<sockaddr*>(&a));

    a.sin_family = AF_INET;
    EXPECT_TRUE(a.IsNull()) << "the family does not count";
    a.sin_port = htons(1);
    EXPECT_FALSE(a.IsNull());
    a.Clear();
    EXPECT_EQ(Bytes(a), std::string(16, '\0'));
}

TEST(SockAddrIn, CopiesAllBytesButComparesOnlyFamilyPortAndAddress)
{
    SockAddrIn a;
    a.CreateFrom(0x7F000001, 80, AF_INET, true);
    // A mark in the padding tells a full copy from one that takes only family, port and address;
    // IsEqual must then ignore the same byte.
    a.sin_zero[3] = 9;
    SockAddrIn b(a);
    EXPECT_EQ(Bytes(b), Bytes(a));
    SockAddrIn c;
    c.Copy(a);
    EXPECT_EQ(Bytes(c), Bytes(a));

    b.sin_zero[3] = 0;
    EXPECT_TRUE(a.IsEqual(b));
    b.sin_family = AF_INET6;
    EXPECT_FALSE(a.IsEqual(b));
    c.sin_port = htons(81);
    EXPECT_FALSE(a.IsEqual(c));
}

TEST(SockAddrIn, CreatesTheSameRecordFromTextsAndFromNumbers)
{
    const unsigned char expected[16] = {2, 0, 0x00, 0x50, 0xC0, 0xA8, 0x00, 0x0A};
    SockAddrIn fromText;
    EXPECT_TRUE(fromText.CreateFrom("192.168.0.10", "80", 2));
    EXPECT_EQ(std::memcmp(&fromText.sin_port, expected + 2, 14), 0);
    EXPECT_EQ(fromText.sin_family, 2);

    SockAddrIn fromHost;
    EXPECT_TRUE(fromHost.CreateFrom(0xC0A8000A, 80, 2, true));
    EXPECT_EQ(Bytes(fromHost), Bytes(fromText));

    // Already in network byte order: stored as given.
    SockAddrIn fromNet;
    EXPECT_TRUE(fromNet.CreateFrom(htonl(0xC0A8000A), htons(80), 2, false));
    EXPECT_EQ(Bytes(fromNet), Bytes(fromText));
}

TEST(SockAddrIn, CreatesTheRecordFromAHostAndAServiceName)
{
    REQUIRE_NAMES();
    SockAddrIn named;
    EXPECT_TRUE(named.CreateFrom("localhost", "http", AF_INET));
    EXPECT_EQ(ntohl(named.sin_addr.s_addr), 0x7F000001u);
    EXPECT_EQ(ntohs(named.sin_port), 80);
}

TEST(SockAddrIn, ZeroAddressAndPortIsFalseButKeepsTheFamily)
{
    SockAddrIn a;
    // The stale padding byte must be gone afterwards, so CreateFrom has to clear the record even
    // when it ends up returning false.
    a.sin_zero[0] = 5;
    EXPECT_FALSE(a.CreateFrom("0.0.0.0", "0", AF_INET));
    EXPECT_TRUE(a.IsNull());
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(a.sin_zero[0], 0);
    EXPECT_FALSE(a.CreateFrom(0, 0, 0x10002, true));
    EXPECT_EQ(a.sin_family, 2) << "the low 16 bits of the family";
}

struct PortCase {
    const char* service;
    unsigned short port;
};

class GetPortNumber : public testing::TestWithParam<PortCase> {};

TEST_P(GetPortNumber, ReadsNumbersAndServiceNames)
{
    const char* service = GetParam().service;
    // Only texts that begin with a letter need the service names. The null test must come first,
    // and the cast keeps a negative char out of isalpha, where it would be undefined.
    if (service != nullptr && std::isalpha(static_cast<unsigned char>(service[0])))
        REQUIRE_NAMES();
    EXPECT_EQ(CSocketHandle::GetPortNumber(GetParam().service), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    Services, GetPortNumber,
    testing::Values(PortCase{"8080", 8080}, PortCase{"80abc", 80}, PortCase{"0", 0},
                    PortCase{"65535", 65535},
                    // A number that is no port is not found.
                    PortCase{"65536", 0}, PortCase{"70000", 0}, PortCase{"99999", 0},
                    PortCase{"4294967297", 0}, PortCase{"99999999999", 0},
                    PortCase{"http", 80}, PortCase{"", 0}, PortCase{"no-such-service-here", 0},
                    PortCase{" 80", 0}, PortCase{nullptr, 0}));

TEST(GetIPAddress, ReadsDottedTextWithoutALookUp)
{
    // The count is shared by the whole program and other tests raise it, so only the difference
    // across the two calls means anything.
    const int before = g_hostLookups;
    EXPECT_EQ(CSocketHandle::GetIPAddress("10.1.2.3"), 0x0A010203ul);
    EXPECT_EQ(CSocketHandle::GetIPAddress("255.255.255.255"), 0xFFFFFFFFul);
    EXPECT_EQ(g_hostLookups, before);
}

TEST(GetIPAddress, ResolvesNamesAndTheLocalHost)
{
    REQUIRE_NAMES();
    EXPECT_EQ(CSocketHandle::GetIPAddress("localhost"), 0x7F000001ul);
    const LocalHost local = ExpectedLocalHost();
    ASSERT_FALSE(local.address.empty()) << "the local name does not resolve here";
    EXPECT_EQ(CSocketHandle::GetIPAddress(nullptr), local.addressHost);
    EXPECT_EQ(CSocketHandle::GetIPAddress(""), local.addressHost);
}

TEST(FormatIP, WritesTheOctetsInNetworkOrder)
{
    char buf[16];
    EXPECT_TRUE(CSocketHandle::FormatIP(buf, sizeof buf, 0x0A010203, true));
    EXPECT_STREQ(buf, "10.1.2.3");
    EXPECT_TRUE(CSocketHandle::FormatIP(buf, sizeof buf, htonl(0x0A010203), false));
    EXPECT_STREQ(buf, "10.1.2.3");
    EXPECT_TRUE(CSocketHandle::FormatIP(buf, sizeof buf, 0xFFFFFFFF, true));
    EXPECT_STREQ(buf, "255.255.255.255");
    EXPECT_FALSE(CSocketHandle::FormatIP(nullptr, 16, 0x0A010203, true));

    // The bounded copy ends the caller's buffer too, whatever it held.
    char roomy[32];
    std::memset(roomy, 'x', sizeof roomy);
    EXPECT_TRUE(CSocketHandle::FormatIP(roomy, sizeof roomy, 0x0A010203, true));
    EXPECT_STREQ(roomy, "10.1.2.3");
    EXPECT_EQ(roomy[sizeof roomy - 1], '\0');
}

TEST(FormatIP, RefusesABufferTooSmallForTheWholeAddress)
{
    char buf[9];
    EXPECT_TRUE(CSocketHandle::FormatIP(buf, 9, 0x0A010203, true));
    EXPECT_STREQ(buf, "10.1.2.3");

    std::memcpy(buf, "untouch", 8);
    SetLastError(0);
    EXPECT_FALSE(CSocketHandle::FormatIP(buf, 8, 0x0A010203, true));
    EXPECT_EQ(GetLastError(), 1000);
    EXPECT_STREQ(buf, "untouch");
    EXPECT_FALSE(CSocketHandle::FormatIP(buf, 0, 0x0A010203, true));
}

// First octets 1 to 223 are unicast and 224 to 239 multicast; 0 and 240 upwards are neither. The
// cases sit on both sides of these limits.
TEST(AddressClass, LooksAtTheFirstOctetOnly)
{
    struct Case {
        const char* address;
        bool unicast;
        bool multicast;
    };
    const Case cases[] = {
        {"0.1.2.3", false, false},     {"1.0.0.0", true, false},
        {"223.255.255.255", true, false}, {"224.0.0.0", false, true},
        {"239.255.255.255", false, true}, {"240.0.0.1", false, false},
        {"255.255.255.255", false, false},
    };
    for (const Case& c : cases) {
        const unsigned long net = inet_addr(c.address);
        EXPECT_EQ(CSocketHandle::IsUnicastIP(net), c.unicast) << c.address;
        EXPECT_EQ(CSocketHandle::IsMulticastIP(net), c.multicast) << c.address;
    }
}

// Both local functions copy a whole text out or nothing at all.
class LocalText : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { REQUIRE_NAMES(); }
    // The parameter picks the function: true asks for the address, false for the name. Expected
    // makes the same choice, so the two must change together.
    static bool Get(char* buf, unsigned int size)
    {
        return GetParam() ? CSocketHandle::GetLocalAddress(buf, size)
                          : CSocketHandle::GetLocalName(buf, size);
    }
    static std::string Expected()
    {
        const LocalHost local = ExpectedLocalHost();
        return GetParam() ? local.address : local.name;
    }
};

TEST_P(LocalText, CopiesTheWholeText)
{
    const std::string expected = Expected();
    ASSERT_FALSE(expected.empty());
    char buf[260];
    EXPECT_TRUE(Get(buf, sizeof buf));
    EXPECT_EQ(buf, expected);

    // Exactly enough room for the text and its zero. Without that zero, c_str would run on into
    // the last 'x' and the comparison would fail.
    std::string exact(expected.size() + 1, 'x');
    EXPECT_TRUE(Get(&exact[0], static_cast<unsigned int>(exact.size())));
    EXPECT_EQ(exact.c_str(), expected);

    // The bounded copy ends the caller's buffer too, whatever it held.
    std::string roomy(expected.size() + 8, 'x');
    EXPECT_TRUE(Get(&roomy[0], static_cast<unsigned int>(roomy.size())));
    EXPECT_EQ(roomy.c_str(), expected);
    EXPECT_EQ(roomy.back(), '\0');
}

TEST_P(LocalText, RefusesNoBufferOrTooSmallAOne)
{
    const std::string expected = Expected();
    ASSERT_FALSE(expected.empty());
    char buf[260];
    SetLastError(0);
    EXPECT_FALSE(Get(nullptr, 16));
    EXPECT_EQ(GetLastError(), 1001);
    SetLastError(0);
    EXPECT_FALSE(Get(buf, 0));
    EXPECT_EQ(GetLastError(), 1001);

    // Room for the characters but not for the zero byte is too small too.
    for (std::size_t size : {expected.size() - 1, expected.size()}) {
        // A one-character text makes the first size 0, which is the error 1001 case checked above
        // and not the 1000 expected here.
        if (size == 0)
            continue;
        // The fill is renewed for each size, so an 'x' left in front shows that this very call
        // wrote no partial text.
        std::memset(buf, 'x', sizeof buf);
        SetLastError(0);
        EXPECT_FALSE(Get(buf, static_cast<unsigned int>(size))) << size;
        EXPECT_EQ(GetLastError(), 1000);
        EXPECT_EQ(buf[0], 'x');
    }
}

INSTANTIATE_TEST_SUITE_P(NameAndAddress, LocalText, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Address" : "Name";
                         });

}  // namespace
