/*
 * The socket calls behind a bridge's TCP clients: a connection is accepted and named from its
 * address, then either tuned to be kept or sent a text and closed.
 */
#include "bridge/ClientSocket.h"

#include "bridge/Endpoint.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// TCP keepalive: a peer that answers no probe is gone after about a minute.
const int KEEPALIVE_IDLE_S = 30;
// After 30 s of silence, 3 unanswered probes 10 s apart make 30 + 3 * 10 = 60 s.
const int KEEPALIVE_INTERVAL_S = 10;
const int KEEPALIVE_PROBES = 3;

}  // namespace

int AcceptClient(int listener, sockaddr_storage* addr)
{
    socklen_t len = sizeof *addr;
    return accept4(listener, reinterpret_cast<sockaddr*>(addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

std::string PeerName(const sockaddr_storage& addr)
{
    return EndpointName(addr);
}

void TuneClient(int fd)
{
    const int options[][3] = {{IPPROTO_TCP, TCP_NODELAY, 1},
                              {SOL_SOCKET, SO_KEEPALIVE, 1},
                              {IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE_S},
                              {IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL_S},
                              {IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_PROBES}};
    // An option the socket refuses is passed over, and the rest are still set.
    for (const auto& option : options)
        setsockopt(fd, option[0], option[1], &option[2], sizeof option[2]);
}

// MSG_NOSIGNAL keeps a peer that is already gone from raising SIGPIPE, which by default ends the
// process.
void RefuseClient(int fd, const std::string& text)
{
    (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}
