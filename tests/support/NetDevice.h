#ifndef TQSER_TEST_NETDEVICE_H
#define TQSER_TEST_NETDEVICE_H

#include <gtest/gtest.h>

#include <string>

#include "LoopbackPeer.h"
#include "SerNet.h"

// A network device that the test closes when it goes out of scope (the
// device itself never closes on destruction).
class NetDevice : public CSerNet {
public:
    using CSerNet::CSerNet;
    explicit NetDevice(const std::string& def) : CSerNet(def.c_str()) {}
    ~NetDevice() override { Close(); }

    int Write(const std::string& bytes)
    {
        return CSerNet::Write(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    }
    // What one Read gives; the result code goes to *rc.
    std::string Read(int size, int timeout, int* rc)
    {
        std::string buf(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
        *rc = CSerNet::Read(reinterpret_cast<unsigned char*>(&buf[0]), size, timeout);
        buf.resize(*rc > 0 ? static_cast<std::size_t>(*rc) : 0);
        return buf;
    }
};

// A device connected to a peer that has taken the connection.
class NetConnected : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_dev.Open(nullptr), 1);
        ASSERT_TRUE(m_peer.Accept());
    }

    LoopbackPeer m_peer;
    NetDevice m_dev{m_peer.Def()};
};

#endif
