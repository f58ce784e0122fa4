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

std::uint32_t Address(const char* text)
{
    in_addr addr{};
    inet_pton(AF_INET, text, &addr);
    return addr.s_addr;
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
                          Case{"10.0.0.0/8,192.168.1.7", "172.16.0.1", false}}) {
        std::vector<CCidr> allow;
        ASSERT_EQ(ParseAllowList(c.list, &allow), "") << c.list;
        EXPECT_EQ(Allowed(allow, Address(c.client)), c.admitted) << c.list << " / " << c.client;
    }
}

TEST(AllowList, BadTextIsNamed)
{
    for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "10.0.0.0/-1", "plc.local", "10.0.0.0/8,",
                            "10.0.0.0/8x", "1.2.3.4/008"}) {
        std::vector<CCidr> allow;
        const std::string error = ParseAllowList(bad, &allow);
        EXPECT_NE(error, "") << bad;
    }
    std::vector<CCidr> allow;
    EXPECT_NE(ParseAllowList("10.0.0.0/8,nowhere", &allow).find("'nowhere'"), std::string::npos);
}

}  // namespace
