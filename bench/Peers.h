#ifndef TQSER_BENCH_PEERS_H
#define TQSER_BENCH_PEERS_H

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

#include "PtyPair.h"

namespace bench {

// What the far end does with a stream. Sink: counts `bulk` bytes, then
// answers one byte. Source: for each byte it receives, sends `bulk` bytes.
enum class PeerMode { Echo, Sink, Source };

// The far end of one stream case, on its own thread pinned to the peer CPU.
class Peer {
public:
    Peer() = default;
    ~Peer() { Stop(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    void Stop();

protected:
    void Start(void (*body)(Peer*));
    // Serves one descriptor until its end of file, a failure or Stop.
    void Serve(int fd);

    PeerMode m_mode = PeerMode::Echo;
    std::size_t m_bulk = 0;
    std::atomic<bool> m_stop{false};

private:
    std::thread m_thread;
};

// A pseudo-terminal pair. The peer serves the master; one slave descriptor
// of its own keeps the line up while contenders open and close the slave.
class PtyPeer : public Peer {
public:
    PtyPeer(PeerMode mode, std::size_t bulk);
    ~PtyPeer();
    bool Ok() const { return m_pair.Ok(); }
    const std::string& SlavePath() const { return m_pair.SlavePath(); }
    // The master, for input of the line's own, and the peer's slave
    // descriptor, which shows what is queued.
    int Master() const { return m_pair.Master(); }
    int Anchor() const { return m_pair.Slave(); }
    // The module's definition of the slave, at PTY_SETTINGS.
    std::string ModuleDef() const;

private:
    kit::PtyPair m_pair;
};

// A TCP listener on 127.0.0.1 that serves one connection after the other.
class TcpPeer : public Peer {
public:
    TcpPeer(PeerMode mode, std::size_t bulk);
    ~TcpPeer();
    bool Ok() const { return m_listen >= 0; }
    int Port() const { return m_port; }

private:
    int m_listen = -1;
    int m_port = 0;
};

// A UDP receiver on 127.0.0.1 that drains what arrives.
class UdpSink : public Peer {
public:
    UdpSink();
    ~UdpSink();
    bool Ok() const { return m_sock >= 0; }
    int Port() const { return m_port; }
    unsigned long Received() const { return m_received; }

private:
    int m_sock = -1;
    int m_port = 0;
    std::atomic<unsigned long> m_received{0};
};

// 127.0.0.1 and `port`.
sockaddr_in LoopbackAddr(int port);

// The line settings of every pseudo-terminal case.
extern const char PTY_SETTINGS[];

// Writes all of it, retrying partial writes; false on failure or stop.
bool WriteUntilStopped(int fd, const unsigned char* data, std::size_t len, const std::atomic<bool>* stop);

}  // namespace bench

#endif
