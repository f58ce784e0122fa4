#ifndef TQSER_RULES_NETDEF_H
#define TQSER_RULES_NETDEF_H

// How a network definition is read: the host text in front of the first
// ":", the port behind it, the mode letter the host text begins with.
// Header-only and the standard library alone: the module reads definitions
// with these functions, and a host that asks them learns the host, port and
// mode the module takes from a definition without parsing its note.

#include <cstddef>
#include <cstring>
#include <string>

#include "Identifiers.h"
#include "Numbers.h"

namespace tq {

// A mode letter and a full dotted quad (u192.168.100.200) and the NUL.
constexpr std::size_t NET_HOST_SIZE = 17;
constexpr char NET_DEFAULT_HOST[] = "127.0.0.1";
constexpr int NET_DEFAULT_PORT = 20600;

enum class NetMode { Tcp, Unicast, Broadcast };

// By the first character of the host text: "b" or "B" broadcast, "u" or
// "U" unicast to the address behind the letter, any other a TCP client.
constexpr NetMode NetModeOf(char first)
{
    switch (first) {
    case 'b':
    case 'B':
        return NetMode::Broadcast;
    case 'u':
    case 'U':
        return NetMode::Unicast;
    default:
        return NetMode::Tcp;
    }
}

constexpr bool IsModeLetter(char c)
{
    return NetModeOf(c) != NetMode::Tcp;
}

// The length of the host text of `def`: up to the first ":", or all.
inline std::size_t NetHostLength(const char* def, const char** colon)
{
    *colon = std::strchr(def, ':');
    return *colon ? static_cast<std::size_t>(*colon - def) : std::strlen(def);
}

// The port behind the ":" (`colon`, null when there is none); a missing,
// empty, zero or non-numeric one is the default port.
inline int NetPortOf(const char* colon)
{
    const int port = colon ? ReadInt(colon + 1) : 0;
    return port != 0 ? port : NET_DEFAULT_PORT;
}

// A port a socket can use. A definition's port is kept as read (the note
// shows it), but one outside this range opens no socket.
constexpr bool IsNetPort(int port)
{
    return port >= 0 && port <= 0xFFFF;
}

// The port's part of a network identifier: its low 16 bits, as the manager
// reads a request's port, so that no port moves the identifier into another
// class.
constexpr int NetPortTerm(int port)
{
    return static_cast<int>(static_cast<unsigned>(port) & 0xFFFFu);
}

// The octet term of a network identifier: the number behind the last "."
// of the host text (`hostLen` characters, in front of the first ":"),
// shifted into the top byte. The device and the manager's lookup both read
// it so: a "." in the port text ("127.0.0.7:502.5") names no host. False,
// and `*term` untouched, when the host text holds no ".".
inline bool NetOctetTermOf(const char* def, std::size_t hostLen, int* term)
{
    const char* dot = nullptr;
    for (std::size_t i = 0; i < hostLen; ++i) {
        if (def[i] == '.')
            dot = def + i;
    }
    if (!dot)
        return false;
    *term = ShiftOctet(ReadInt(dot + 1, hostLen - static_cast<std::size_t>(dot + 1 - def)));
    return true;
}

// The host text and port a new network device holds once it has taken
// `def` in (the defaults for a null or empty one), and whether the host
// text was cut, which makes its Open fail.
struct NetEndpoint {
    std::string host;
    int port;
    bool cut;

    NetMode Mode() const { return NetModeOf(host.empty() ? '\0' : host[0]); }
};

inline NetEndpoint NetEndpointOf(const char* def)
{
    if (!def || !*def)
        return {NET_DEFAULT_HOST, NET_DEFAULT_PORT, false};
    const char* colon = nullptr;
    const std::size_t hostLen = NetHostLength(def, &colon);
    const bool cut = hostLen >= NET_HOST_SIZE;
    return {std::string(def, cut ? NET_HOST_SIZE - 1 : hostLen), NetPortOf(colon), cut};
}

}  // namespace tq

#endif
