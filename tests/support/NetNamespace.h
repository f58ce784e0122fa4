#ifndef TQSER_TEST_NETNAMESPACE_H
#define TQSER_TEST_NETNAMESPACE_H

#include <gtest/gtest.h>

#include <string>

// Moves the process into a private network namespace with loopback up and a
// default route through it: broadcasts come back on loopback, and addresses
// that are not local are routed to nowhere, so nothing leaves the namespace.
// False, with the reason, when that cannot be set up.
bool EnterPrivateNetwork(std::string* why);

// A test binary that registers this listens in a network of its own where
// it can (as root), else on loopback alone.
class PrivateNetworkEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string why;
        EnterPrivateNetwork(&why);
    }
};

#endif
