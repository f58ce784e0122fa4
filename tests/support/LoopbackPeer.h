#ifndef TQSER_TEST_LOOPBACKPEER_H
#define TQSER_TEST_LOOPBACKPEER_H

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

// A TCP peer on 127.0.0.1. It listens on an ephemeral port from the start, so
// a device can connect at once; the test then takes the connection with
// Accept and decides what the peer does: echo, stay silent, close, reset, or
// answer late.
class LoopbackPeer {
public:
    LoopbackPeer();
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    int Listener() const { return m_listen; }
    // The accepted connection, -1 before Accept and after Close or Reset.
    int Conn() const { return m_conn; }
    int Port() const { return m_port; }
    std::string PortText() const { return std::to_string(m_port); }
    // "127.0.0.1:PORT", the definition that reaches this peer.
    std::string Def() const;

    bool Accept(int timeoutMs = 2000);
    bool Send(const std::string& bytes);
    // Up to `count` bytes, waiting at most `timeoutMs` in all; empty at end of
    // stream or when nothing came.
    std::string Receive(std::size_t count, int timeoutMs = 2000);
    // True when the connection reads as closed by the device within the time.
    bool SeesEnd(int timeoutMs = 2000);
    bool Echo(std::size_t count, int timeoutMs = 2000);
    // Orderly close: the device then reads end of stream.
    void Close();
    // Close with SO_LINGER 0: the device gets a reset.
    void Reset();
    // Sends from another thread after a delay, while the test is blocked.
    void SendLater(const std::string& bytes, int delayMs);

private:
    void JoinLate();

    int m_listen = -1;
    int m_conn = -1;
    int m_port = 0;
    std::thread m_late;
};

// A TCP listener on 127.0.0.1 whose own thread takes every connection and
// resets it once the device has closed it: many short connections leave no
// TIME_WAIT behind and never fill the accept queue.
class LoopbackAcceptor {
public:
    LoopbackAcceptor();
    ~LoopbackAcceptor();
    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

    int Port() const { return m_port; }
    std::string Def() const { return "127.0.0.1:" + std::to_string(m_port); }
    long Accepted() const { return m_accepted.load(); }

private:
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_accepted{0};
    std::thread m_thread;
};

// A UDP socket on an ephemeral port; bound to 127.0.0.1 unless told
// otherwise (INADDR_ANY receives broadcasts).
class LoopbackUdp {
public:
    explicit LoopbackUdp(in_addr_t bindAddr = htonl(INADDR_LOOPBACK));
    ~LoopbackUdp();
    LoopbackUdp(const LoopbackUdp&) = delete;
    LoopbackUdp& operator=(const LoopbackUdp&) = delete;

    int Port() const { return m_port; }
    bool Receive(std::string* data, int timeoutMs = 2000);
    // Sends one datagram to the local address of the socket `fd`.
    bool SendToSocketOf(int fd, const std::string& data);

private:
    int m_sock = -1;
    int m_port = 0;
};

// A TCP port on 127.0.0.1 that is bound but not listening: connects to it
// are refused.
class LoopbackRefusingPort {
public:
    LoopbackRefusingPort();
    ~LoopbackRefusingPort();
    LoopbackRefusingPort(const LoopbackRefusingPort&) = delete;
    LoopbackRefusingPort& operator=(const LoopbackRefusingPort&) = delete;

    int Port() const { return m_port; }

private:
    int m_sock = -1;
    int m_port = 0;
};

// Bounded wait for events on a descriptor the test does not own.
bool WaitEvents(int fd, short events, int timeoutMs);

// A close-on-exec socket of `type` bound to 127.0.0.1 on a port of the
// system's choosing; the caller owns it. -1 on failure.
int BindLoopback(int type);
// A datagram socket bound as BindLoopback does.
int BoundUdp();
// The port that a socket is bound to, in host byte order; 0 when unknown.
int BoundPort(int fd);
// Fills the socket's send buffer, with the peer reading nothing, until a
// send would block. False when it never blocked within the bound.
bool FillSendBuffer(int fd);

#endif
