// The socket toolkit's addresses and names: the address record, service
// and host look-up, the local host's name and address, dotted formatting.
#include "SocketHandle.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdint>
#include <cstring>
#include <netdb.h>
#include <unistd.h>

#include "Numbers.h"
#include "SocketShared.h"

namespace {

using tq::Addr32;

// Bounds for the first octet: 1 to 223 counts as unicast, 224 to 239 as multicast, while 0 and 240
// to 255 are neither.
const unsigned char chMinClassA_IP = 1;
const unsigned char chMinClassD_IP = 224;
const unsigned char chMaxClassD_IP = 239;

// The texts of the name functions are built here before they are copied out.
const int TEXT_MAX = 260;

// Left for GetLastError, so that a caller can tell a buffer that is too small (1000) from a null
// or zero-sized one (1001).
const int ERR_NO_ROOM = 1000;
const int ERR_NO_BUFFER = 1001;

// The address must be in network order: its first byte in memory is then the first octet on hosts
// of either byte order, 224 for 224.0.0.1.
unsigned char FirstOctet(unsigned long ulAddrNet)
{
    const uint32_t net = Addr32(ulAddrNet);
    unsigned char octets[4];
    std::memcpy(octets, &net, sizeof octets);
    return octets[0];
}

// Copies a text built in a TEXT_MAX buffer out to the caller, whole or not
// at all: a text cut short would be a different name or address.
bool CopyOut(const char* text, char* buffer, unsigned int size)
{
    unsigned int length = 0;
    StringCbLengthA(text, TEXT_MAX, &length);
    if (length >= size) {
        SetLastError(ERR_NO_ROOM);
        return false;
    }
    // Bounded by the caller's size, which also ends the buffer with a zero.
    StringCbCopyA(buffer, static_cast<int>(size > INT_MAX ? INT_MAX : size), text);
    return true;
}

bool CheckBuffer(const char* buffer, unsigned int size)
{
    if (buffer == nullptr || size == 0) {
        SetLastError(ERR_NO_BUFFER);
        return false;
    }
    return true;
}

// gethostname leaves the text unterminated when it is cut.
bool ReadHostName(char (&name)[TEXT_MAX])
{
    std::memset(name, 0, sizeof name);
    if (gethostname(name, sizeof name) != 0)
        return false;
    name[TEXT_MAX - 1] = '\0';
    return true;
}

// What both name functions start with: the caller's buffer checked, then
// the machine's own name read and looked up (*host may be null). False when
// the buffer or the name is missing.
bool LookUpOwnName(const char* buffer, unsigned int size, char (&name)[TEXT_MAX], const hostent** host)
{
    if (!CheckBuffer(buffer, size) || !ReadHostName(name))
        return false;
    *host = gethostbyname(name);
    return true;
}

// The result points into the resolver's own record, which a later gethostbyname may overwrite, so
// callers copy or format the four bytes at once. Null when the look-up failed or gave no IPv4
// address.
const unsigned char* FirstIPv4(const hostent* host)
{
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_length < 4 ||
        host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr)
        return nullptr;
    return reinterpret_cast<const unsigned char*>(host->h_addr_list[0]);
}

}  // namespace

// ---- SockAddrIn ----

SockAddrIn::SockAddrIn()
{
    Clear();
}

SockAddrIn::SockAddrIn(const SockAddrIn& sin) : sockaddr_in()
{
    Copy(sin);
}

SockAddrIn::~SockAddrIn() {}

void SockAddrIn::Clear()
{
    std::memset(static_cast<sockaddr_in*>(this), 0, sizeof(sockaddr_in));
}

SockAddrIn& SockAddrIn::Copy(const SockAddrIn& sin)
{
    if (this != &sin)
        std::memcpy(static_cast<sockaddr_in*>(this), static_cast<const sockaddr_in*>(&sin),
                    sizeof(sockaddr_in));
    return *this;
}

// Compares field by field, so the padding bytes of sockaddr_in play no part.
bool SockAddrIn::IsEqual(const SockAddrIn& sin) const
{
    return sin_family == sin.sin_family && sin_port == sin.sin_port &&
           sin_addr.s_addr == sin.sin_addr.s_addr;
}

bool SockAddrIn::IsNull() const
{
    return sin_addr.s_addr == 0 && sin_port == 0;
}

int SockAddrIn::Size() const
{
    return static_cast<int>(sizeof(sockaddr_in));
}

SockAddrIn::operator sockaddr*()
{
    return reinterpret_cast<sockaddr*>(static_cast<sockaddr_in*>(this));
}

SockAddrIn::operator const sockaddr*() const
{
    return reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(this));
}

bool SockAddrIn::CreateFrom(const char* pszHost, const char* pszService, int nFamily)
{
    Clear();
    // GetIPAddress and GetPortNumber both answer in host order, while the record holds network
    // order.
    sin_addr.s_addr = htonl(Addr32(CSocketHandle::GetIPAddress(pszHost)));
    sin_port = htons(CSocketHandle::GetPortNumber(pszService));
    sin_family = static_cast<sa_family_t>(nFamily & 0xFFFF);
    return !IsNull();
}

// With bFmtHost the address and port come in host order and are swapped; without it they are
// stored as given. The result only tells whether the record is null: INADDR_ANY with port 0 gives
// false, yet the record is filled in and can be bound.
bool SockAddrIn::CreateFrom(unsigned long lIPAddr, unsigned short nPort, int nFamily,
                            bool bFmtHost)
{
    Clear();
    sin_addr.s_addr = bFmtHost ? htonl(Addr32(lIPAddr)) : Addr32(lIPAddr);
    sin_port = bFmtHost ? htons(nPort) : nPort;
    sin_family = static_cast<sa_family_t>(nFamily & 0xFFFF);
    return !IsNull();
}

// ---- CSocketHandle: addresses and names ----

unsigned short CSocketHandle::GetPortNumber(const char* pszServiceName)
{
    if (pszServiceName == nullptr)
        return 0;
    // A number that is no port is not found, rather than some other port.
    if (pszServiceName[0] >= '0' && pszServiceName[0] <= '9') {
        const int port = tq::ReadInt(pszServiceName);
        return port <= 0xFFFF ? static_cast<unsigned short>(port) : 0;
    }
    const servent* service = getservbyname(pszServiceName, nullptr);
    return service != nullptr ? ntohs(static_cast<uint16_t>(service->s_port)) : 0;
}

unsigned long CSocketHandle::GetIPAddress(const char* pszHostName)
{
    // Zeroed first, because GetLocalName writes nothing when it fails and the text is read
    // regardless.
    char localName[TEXT_MAX] = {};
    if (pszHostName == nullptr || pszHostName[0] == '\0') {
        GetLocalName(localName, sizeof localName);
        pszHostName = localName;
    }
    in_addr_t address = inet_addr(pszHostName);
    // inet_addr gives the same all-ones value for a text it cannot parse and for the real
    // broadcast address, so the comparison keeps the latter from a pointless look-up. When the
    // look-up finds nothing, address stays all ones and the caller receives 0xFFFFFFFF, not 0.
    if (address == INADDR_NONE && std::strcmp(pszHostName, "255.255.255.255") != 0) {
        const unsigned char* first = FirstIPv4(gethostbyname(pszHostName));
        if (first != nullptr)
            std::memcpy(&address, first, sizeof address);
    }
    return ntohl(address);
}

bool CSocketHandle::GetLocalName(char* pszName, unsigned int nSize)
{
    char name[TEXT_MAX];
    const hostent* host = nullptr;
    if (!LookUpOwnName(pszName, nSize, name, &host))
        return false;
    // The resolver's official name replaces the plain host name; when the look-up fails, the plain
    // one is returned.
    if (host != nullptr && host->h_name != nullptr)
        StringCbCopyA(name, TEXT_MAX, host->h_name);
    return CopyOut(name, pszName, nSize);
}

bool CSocketHandle::GetLocalAddress(char* pszAddress, unsigned int nSize)
{
    char name[TEXT_MAX];
    const hostent* host = nullptr;
    if (!LookUpOwnName(pszAddress, nSize, name, &host))
        return false;
    // Unlike GetLocalName there is nothing to fall back on: without an IPv4 address the call fails
    // and the caller's buffer stays untouched.
    const unsigned char* first = FirstIPv4(host);
    if (first == nullptr)
        return false;
    char text[TEXT_MAX];
    StringCbPrintfA(text, TEXT_MAX, "%u.%u.%u.%u", first[0], first[1], first[2], first[3]);
    return CopyOut(text, pszAddress, nSize);
}

bool CSocketHandle::FormatIP(char* pszIPAddr, unsigned int nSize, unsigned long ulAddr,
                             bool bFmtHost)
{
    if (pszIPAddr == nullptr)
        return false;
    // Brought to network order so that the bytes in memory run in dotted order: 0x7F000001 with
    // bFmtHost prints as 127.0.0.1.
    const uint32_t net = bFmtHost ? htonl(Addr32(ulAddr)) : Addr32(ulAddr);
    unsigned char octets[4];
    std::memcpy(octets, &net, sizeof octets);
    char text[TEXT_MAX];
    StringCbPrintfA(text, TEXT_MAX, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
    return CopyOut(text, pszIPAddr, nSize);
}

// Takes network order, whereas GetIPAddress returns host order: its result needs htonl before this
// test or IsMulticastIP.
bool CSocketHandle::IsUnicastIP(unsigned long ulAddr)
{
    const unsigned char first = FirstOctet(ulAddr);
    return first >= chMinClassA_IP && first < chMinClassD_IP;
}

bool CSocketHandle::IsMulticastIP(unsigned long ulAddr)
{
    const unsigned char first = FirstOctet(ulAddr);
    return first >= chMinClassD_IP && first <= chMaxClassD_IP;
}
