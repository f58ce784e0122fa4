// --allow's networks as a table: which client each list admits.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "bridge/Cidr.h"

namespace {

struct Case {
    const char* list;
    const char* client;
    bool admitted;
};

// A client's address as accept gives it, of either family.
sockaddr_storage Address(const char* text)
{
    // Zeroed, so text that reads as neither family leaves ss_family at AF_UNSPEC. v4 and v6 are
    // two views of this one storage.
    sockaddr_storage addr{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(addr);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(addr);
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1)
        v4.sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text, &v6.sin6_addr) == 1)
        v6.sin6_family = AF_INET6;
    return addr;
}

TEST(AllowList, AdmitsTheClientsOfItsNetworks)
{
    for (const Case& c : {Case{"", "203.0.113.9", true},
                          Case{"0.0.0.0/0", "203.0.113.9", true},
                          Case{"127.0.0.0/8", "127.0.0.1", true},
                          Case{"127.0.0.0/8", "128.0.0.1", false},
                          // The network's host bits do not matter.
                          Case{"10.1.2.3/8", "10.200.0.1", true},
                          Case{"10.1.2.3/8", "11.1.2.3", false},
                          Case{"192.168.1.7", "192.168.1.7", true},
                          Case{"192.168.1.7/32", "192.168.1.8", false},
                          Case{"192.168.1.0/25", "192.168.1.127", true},
                          Case{"192.168.1.0/25", "192.168.1.128", false},
                          Case{"10.0.0.0/8,192.168.1.7", "192.168.1.7", true},
                          Case{"10.0.0.0/8,192.168.1.7", "172.16.0.1", false},
                          // IPv6 prefixes, and IPv4 clients of a dual-stack listener.
                          Case{"::1/128", "::1", true},
                          Case{"::1/128", "::2", false},
                          Case{"::1", "::1", true},
                          Case{"fd00::/8", "fd12:3456::1", true},
                          Case{"fd00::/8", "fe80::1", false},
                          Case{"2001:db8::/33", "2001:db8:7fff::1", true},
                          Case{"2001:db8::/33", "2001:db8:8000::1", false},
                          Case{"::/0", "2001:db8::1", true},
                          Case{"127.0.0.0/8", "::ffff:127.0.0.1", true},
                          Case{"10.0.0.0/8", "::ffff:192.168.1.1", false},
                          Case{"::ffff:0:0/96", "::ffff:127.0.0.1", false},
                          Case{"127.0.0.0/8", "::1", false},
                          Case{"::1/128", "127.0.0.1", false}}) {
        std::vector<CCidr> allow;
        // An empty string means the list parsed. Stopping here matters, since a list left empty by
        // a failed parse could admit the client and pass for a match.
        ASSERT_EQ(ParseAllowList(c.list, &allow), "") << c.list;
        EXPECT_EQ(Allowed(allow, Address(c.client)), c.admitted) << c.list << " / " << c.client;
    }
}

TEST(AllowList, BadTextIsNamed)
{
    // Prefixes one past each family's width (33, 129), missing or negative ones, a trailing comma
    // that leaves an empty entry, and 008, refused for its form although its value would fit.
    for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "10.0.0.0/-1", "plc.local", "10.0.0.0/8,",
                            "10.0.0.0/8x", "1.2.3.4/008", "::1/129", "fd00::/", "fd00:::1/8", "[::1]/128"}) {
        std::vector<CCidr> allow;
        const std::string error = ParseAllowList(bad, &allow);
        EXPECT_NE(error, "") << bad;
    }
    std::vector<CCidr> allow;
    // One good entry does not save the list, and the message quotes the entry at fault.
    EXPECT_NE(ParseAllowList("10.0.0.0/8,nowhere", &allow).find("'nowhere'"), std::string::npos);
}

}  // namespace
