#ifndef TQSER_TOOL_CLIENTSOCKET_H
#define TQSER_TOOL_CLIENTSOCKET_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <string>

// A TCP client's socket: taken from the listener, named, tuned, refused.

// The next connection on `listener`, non-blocking, with its address; -1
// when none waits.
int AcceptClient(int listener, sockaddr_storage* addr);
// "10.0.0.2:51200", "[fd00::2]:51200"; an IPv4 client of [::] as IPv4.
std::string PeerName(const sockaddr_storage& addr);
// Small requests and answers go out at once; a peer that vanished frees
// its place once the keepalive probes go unanswered.
void TuneClient(int fd);
// Tells the connection `text` if it takes it at once, and closes it.
void RefuseClient(int fd, const std::string& text);

#endif
