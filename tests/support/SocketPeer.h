#ifndef TQSER_TEST_SOCKETPEER_H
#define TQSER_TEST_SOCKETPEER_H

#include <string>
#include <thread>

// The far end of a TCP connection on 127.0.0.1, made of plain sockets so
// that the handle under test meets a real peer. It listens on a port of the
// system's choosing from construction on; it can then accept, answer at
// once or late, stay silent, close in order or reset the connection.
class SocketPeer {
public:
    SocketPeer();
    ~SocketPeer();
    SocketPeer(const SocketPeer&) = delete;
    SocketPeer& operator=(const SocketPeer&) = delete;

    int Listener() const { return m_listener; }
    int Conn() const { return m_conn; }
    unsigned short Port() const { return m_port; }
    std::string PortText() const { return std::to_string(m_port); }

    // Waits (bounded) for one connection and accepts it.
    bool Accept(int timeoutMs = 5000);
    bool Send(const std::string& data);
    // Sends from a thread of its own after `delayMs`.
    void SendLater(const std::string& data, int delayMs);
    // What arrives within the time, up to `max` bytes.
    std::string Receive(std::size_t max, int timeoutMs = 5000);
    // An orderly close: the other side reads the end of the stream.
    void Close();
    // A close that discards the connection: the other side gets a reset.
    void Reset();

private:
    int m_listener = -1;
    int m_conn = -1;
    unsigned short m_port = 0;
    std::thread m_late;
};

namespace sockettest {

// Descriptors this process holds open now.
int OpenFdCount();
bool IsCloseOnExec(int fd);
bool IsOpenFd(int fd);
int GetIntOpt(int fd, int level, int name);
// The port that a socket is bound to, in host byte order.
unsigned short BoundPort(int fd);
// A datagram socket bound to 127.0.0.1 on a port of the system's choosing.
int BoundUdp();
// Fills the socket's send buffer, with the peer reading nothing, until a
// send would block. False when it never blocked within the bound.
bool FillSendBuffer(int fd);

}  // namespace sockettest

#endif
