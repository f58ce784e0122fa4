#ifndef TQSER_SERNET_H
#define TQSER_SERNET_H

#include <cstdint>

#include "NetDef.h"
#include "SerBase.h"

struct sockaddr_in;

// A network endpoint carrying raw bytes: a TCP client, a UDP unicast sender
// ("u" in front of the address) or a UDP broadcast sender ("b"). The
// definition is the host text, then optionally ":" and the port.
class TQSER_API CSerNet : public CSerBase {
public:
    explicit CSerNet(int port);
    explicit CSerNet(const char* def);
    ~CSerNet() override;

    using CSerBase::Write;

    int GetType() override;
    int Open(const char* def) override;
    int Close() override;
    int IsOpened() override;
    int SetPort(int port) override;
    int Purge() override;
    int Read(unsigned char* buf, int size, int timeout) override;
    int Write(const unsigned char* data, int len) override;
    void UpdParams(const char* def) override;

    virtual void InitParams();
    virtual void UpdNote();

    // The error numbers are Linux's and three of Windows Sockets' (100xx),
    // as hosts ported from there pass them on. EAGAIN counts as a drop from
    // its third report on, for the device's life: m_nAgainCount is reset
    // only when the device is constructed.
    int IsConnDropped(unsigned long error);

    // A mode letter and a full dotted quad: u192.168.100.200 and the NUL.
    enum { HOST_SIZE = tq::NET_HOST_SIZE };

    char m_szHost[HOST_SIZE];
    uint32_t m_nTryCount;
    uint32_t m_nMaxTry;
    int m_nNetPort;
    int m_nHostId;
    int m_sock;
    int m_nAgainCount;
    // The last host text did not fit m_szHost: Open refuses rather than
    // reach a host the definition did not name.
    bool m_bHostCut;

private:
    int Attach(tq::NetMode mode, const sockaddr_in& remote);
    void ReleaseSocket();
    bool RemoteAddr(sockaddr_in* addr) const;
    long long ReadWaitMs(int size, int timeout) const;
    void UpdDest();

    // The peer that Open connected a unicast socket to, in network byte
    // order, while that socket is the device's: a datagram for it goes out
    // without an address, over the cached route.
    uint32_t m_nPeerAddr = 0;
    uint16_t m_nPeerPort = 0;
    bool m_bPeerSet = false;
    // The unicast address of the host text, converted once per change; false
    // when the text names none.
    uint32_t m_nDestAddr = 0;
    bool m_bDestOk = false;
};

#endif
