// The toolkit's address texts: SockAddrIn::CreateFrom, GetPortNumber,
// GetIPAddress on dotted texts, FormatIP with every buffer size. The first
// byte picks the function; texts follow, one per line.
//
// No look-up may leave the machine: host texts are mapped onto digits and
// dots, and this program's own gethostbyname stands in for the resolver.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "SocketHandle.h"

// C linkage gives this the library function's symbol name, so calls from the toolkit linked into
// this program land here and every name look-up fails at once.
extern "C" struct hostent* gethostbyname(const char*)
{
    h_errno = HOST_NOT_FOUND;
    return nullptr;
}

namespace {

// Digits and dots stay; any other byte picks from the alphabet by its remainder: 'a' is 97, 97 %
// 11 is 9, so it becomes '9'. Stopping at a NUL keeps host.empty() in step with what a C function
// sees.
std::string Dotted(const std::string& raw)
{
    static const char ALPHABET[] = "0123456789.";
    std::string s;
    for (char c : raw) {
        if (c == '\0')
            break;
        const bool keep = (c >= '0' && c <= '9') || c == '.';
        s.push_back(keep ? c : ALPHABET[static_cast<unsigned char>(c) % 11]);
    }
    return s;
}

// The C text as a C function sees it.
std::string CText(const std::string& s)
{
    return std::string(s.c_str());
}

unsigned long ExpectedAddress(const std::string& host)
{
    const in_addr_t a = inet_addr(host.c_str());
    return a == INADDR_NONE ? 0xFFFFFFFFUL : ntohl(a);
}

unsigned short ExpectedPort(const char* service)
{
    long long v = 0;
    for (const char* p = service; *p >= '0' && *p <= '9'; ++p) {
        if (v <= INT_MAX)
            v = v * 10 + (*p - '0');
    }
    // A number that is no port is not found.
    return v <= 0xFFFF ? static_cast<unsigned short>(v) : 0;
}

void CreateFromTexts(FuzzInput& in)
{
    const int family = static_cast<int>(in.U32());
    const std::string host = Dotted(in.Line());
    const std::string service = CText(in.Line());
    SockAddrIn sa;
    const bool ok = sa.CreateFrom(host.c_str(), service.c_str(), family);
    FUZZ_CHECK(ok == !sa.IsNull());
    // The family is an arbitrary 32-bit number, of which the address field holds only the low 16
    // bits.
    FUZZ_CHECK(sa.sin_family == static_cast<sa_family_t>(family & 0xFFFF));
    static const unsigned char ZERO[8] = {};
    FUZZ_CHECK(std::memcmp(sa.sin_zero, ZERO, sizeof ZERO) == 0);
    FUZZ_CHECK(ntohs(sa.sin_port) == CSocketHandle::GetPortNumber(service.c_str()));
    if (!host.empty())
        FUZZ_CHECK(ntohl(sa.sin_addr.s_addr) == static_cast<uint32_t>(ExpectedAddress(host)));
}

void PortNumber(FuzzInput& in)
{
    const std::string service = CText(in.Line());
    const unsigned short port = CSocketHandle::GetPortNumber(service.c_str());
    // Only a text that starts with a digit has a computable answer; for others the call just has
    // to return.
    if (service[0] >= '0' && service[0] <= '9')
        FUZZ_CHECK(port == ExpectedPort(service.c_str()));
}

void IPAddress(FuzzInput& in)
{
    const std::string host = Dotted(in.Line());
    const unsigned long addr = CSocketHandle::GetIPAddress(host.c_str());
    if (!host.empty())
        FUZZ_CHECK(addr == ExpectedAddress(host));
}

void Format(FuzzInput& in)
{
    // Sizes 0 to 39 cover both cut and whole results: the longest dotted text needs 16 bytes with
    // its terminator.
    const unsigned size = in.Byte() % 40;
    const unsigned long addr = in.U32();
    const bool hostOrder = (in.Byte() & 1) != 0;
    // Exactly the size announced, so that a write past it is caught.
    std::unique_ptr<char[]> buf(new char[size]);
    // With no zero in the fill, a terminator found later must have been written by FormatIP.
    std::memset(buf.get(), 'X', size);
    const bool ok = CSocketHandle::FormatIP(buf.get(), size, addr, hostOrder);
    // Network order puts the first octet in o[0] on any machine: 0x01020304 in host order reads as
    // 1.2.3.4.
    const uint32_t net = hostOrder ? htonl(static_cast<uint32_t>(addr)) : static_cast<uint32_t>(addr);
    unsigned char o[4];
    std::memcpy(o, &net, 4);
    char full[32];
    std::snprintf(full, sizeof full, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
    if (ok) {
        const char* end = static_cast<const char*>(std::memchr(buf.get(), '\0', size));
        FUZZ_CHECK(end != nullptr);
        const std::size_t len = static_cast<std::size_t>(end - buf.get());
        FUZZ_CHECK(std::strncmp(buf.get(), full, len) == 0);
        FUZZ_CHECK(len == std::strlen(full) || len == size - 1);
    }
    FUZZ_CHECK(!CSocketHandle::FormatIP(nullptr, size, addr, hostOrder));
    const uint32_t first = o[0];
    // Both tests take network order. First octets 0 and 240 to 255 must be neither unicast nor
    // multicast.
    FUZZ_CHECK(CSocketHandle::IsUnicastIP(net) == (first >= 1 && first <= 223));
    FUZZ_CHECK(CSocketHandle::IsMulticastIP(net) == (first >= 224 && first <= 239));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    // An empty input reads as zero and so runs CreateFromTexts with family 0 and empty texts.
    switch (in.Byte() % 4) {
    case 0: CreateFromTexts(in); break;
    case 1: PortNumber(in); break;
    case 2: IPAddress(in); break;
    default: Format(in); break;
    }
    return 0;
}
