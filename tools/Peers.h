#ifndef TQSER_TOOL_PEERS_H
#define TQSER_TOOL_PEERS_H

#include <memory>
#include <string>

#include "Thread.h"

// The far ends that the demo talks to: each echoes what it receives, on its
// own thread, until it is destroyed.
class EchoPeer {
public:
    // A pseudo-terminal pair; the echo runs on the master side and the
    // slave's path (/dev/pts/N) is returned for the module to open.
    static std::unique_ptr<EchoPeer> Pty(std::string* slavePath, std::string* error);
    // A TCP listener and a UDP socket on 127.0.0.1 with ephemeral ports.
    static std::unique_ptr<EchoPeer> Tcp(int* port, std::string* error);
    static std::unique_ptr<EchoPeer> Udp(int* port, std::string* error);

    ~EchoPeer();
    EchoPeer(const EchoPeer&) = delete;
    EchoPeer& operator=(const EchoPeer&) = delete;

private:
    enum class Kind { Pty, Tcp, Udp };
    EchoPeer(Kind kind, int fd, int extraFd);
    bool Start(std::string* error);
    void Run();
    void EchoPty();
    void EchoTcp();
    void EchoUdp();
    // Waits for `fd` or the stop signal; true when `fd` is readable.
    bool WaitFor(int fd, bool* stopped);

    Kind m_kind;
    int m_fd;
    int m_extraFd;  // the pty slave kept open, or -1
    int m_stop[2] = {-1, -1};
    JoinableThread m_thread;
};

#endif
