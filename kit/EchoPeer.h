#ifndef TQSER_KIT_ECHOPEER_H
#define TQSER_KIT_ECHOPEER_H

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "PtyPair.h"
#include "Thread.h"

namespace kit {

// A close-on-exec socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to
// 127.0.0.1 on a port the system picks, not yet listening; the port goes to
// *port. -1 and *error on failure.
int BindLoopback(int type, int* port, std::string* error);

// How a peer answers what it reads: the same bytes unless `transform` says
// otherwise, after `delayMs`; a TCP peer closes the connection once it has
// answered `closeAfter` bytes (0: never).
struct Answer {
    std::function<std::string(const std::string&)> transform;
    int delayMs = 0;
    std::size_t closeAfter = 0;
};

// A far end that answers what it receives, on its own thread, until it is
// stopped or destroyed: the master of a pseudo-terminal pair, a TCP listener
// (one connection at a time) or a UDP socket, both on 127.0.0.1 with a port
// the system picks.
class EchoPeer {
public:
    static std::unique_ptr<EchoPeer> Pty(std::string* error, Answer answer = {});
    static std::unique_ptr<EchoPeer> Tcp(std::string* error, Answer answer = {});
    static std::unique_ptr<EchoPeer> Udp(std::string* error, Answer answer = {});

    ~EchoPeer();
    EchoPeer(const EchoPeer&) = delete;
    EchoPeer& operator=(const EchoPeer&) = delete;

    // The definition that reaches the peer: the pseudo-terminal's slave with
    // `settings`, "127.0.0.1:PORT" or "u127.0.0.1:PORT".
    std::string Def(const std::string& settings = "") const;
    int Port() const { return m_port; }
    // The slave's path, /dev/pts/N; empty for a network peer.
    std::string SlavePath() const { return m_pty ? m_pty->SlavePath() : ""; }
    // Every byte read so far.
    std::string Received() const;

    // Ends the answering thread; the sockets or the pair stay open.
    void Stop();
    // The line goes away: a pseudo-terminal peer closes both its ends, so
    // that a device on the slave sees a hang-up.
    void HangUp();

private:
    enum class Kind { Pty, Tcp, Udp };
    EchoPeer(Kind kind, Answer answer) : m_kind(kind), m_answer(std::move(answer)) {}
    bool Start(std::string* error);
    void Run();
    void ServePty();
    void ServeTcp();
    void ServeUdp();
    // Waits for `fd` or the stop signal; true when `fd` is readable.
    bool WaitFor(int fd, bool* stopped);
    std::string Reply(const char* data, std::size_t len);

    Kind m_kind;
    Answer m_answer;
    std::unique_ptr<PtyPair> m_pty;
    int m_fd = -1;  // the pty master, the listener or the UDP socket
    int m_port = 0;
    int m_stop[2] = {-1, -1};
    JoinableThread m_thread;
    mutable std::mutex m_mutex;
    std::string m_received;
};

}  // namespace kit

#endif
