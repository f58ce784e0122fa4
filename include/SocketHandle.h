#ifndef TQSER_SOCKETHANDLE_H
#define TQSER_SOCKETHANDLE_H

// The socket toolkit: an IPv4 address record, a socket handle and a thin
// layer of Windows-style error and string functions over POSIX.

#include <netinet/in.h>
#include <sys/socket.h>

#include "tqSerApi.h"

// A time-out without limit, in milliseconds.
constexpr unsigned long INFINITE = 0xFFFFFFFFUL;

// The last error, and the pending socket error (0: none pending). One cell
// each for the whole process.
extern "C" {
TQSER_API extern int _lastError;
TQSER_API extern int _lastWSA;
}

TQSER_API void SetLastError(int nErrorCode);
TQSER_API int GetLastError();
TQSER_API int WSASetLastError(int nErrorCode);
// Takes the pending socket error once; errno when none is pending.
TQSER_API int WSAGetLastError();

TQSER_API int StringCbCopyA(char* pszDest, int cbDest, const char* pszSrc);
TQSER_API int StringCbLengthA(const char* psz, int cbMax, unsigned int* pcbLength);
TQSER_API int StringCbPrintfA(char* pszDest, int cbDest, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));

TQSER_API long InterlockedExchange(long* plTarget, long lValue);
TQSER_API int closesocket(long hSocket);

// Exactly the system's 16-byte IPv4 socket address, with operations.
struct TQSER_API SockAddrIn : public sockaddr_in {
    SockAddrIn();
    SockAddrIn(const SockAddrIn& sin);
    ~SockAddrIn();
    SockAddrIn& operator=(const SockAddrIn& sin) { return Copy(sin); }

    void Clear();
    SockAddrIn& Copy(const SockAddrIn& sin);
    // Family, port and address; sin_zero is not compared.
    bool IsEqual(const SockAddrIn& sin) const;
    // Address and port both zero; the family does not count.
    bool IsNull() const;
    int Size() const;

    operator sockaddr*();
    operator const sockaddr*() const;

    // Both return true when the record is not null afterwards.
    bool CreateFrom(const char* pszHost, const char* pszService, int nFamily);
    // bFmtHost: the address and port are in host byte order.
    bool CreateFrom(unsigned long lIPAddr, unsigned short nPort, int nFamily, bool bFmtHost);
};

static_assert(sizeof(SockAddrIn) == 16, "SockAddrIn is the 16-byte sockaddr_in");

class TQSER_API CSocketHandle {
public:
    CSocketHandle();
    ~CSocketHandle();
    // The handle owns its descriptor; a copy would close it twice.
    CSocketHandle(const CSocketHandle&) = delete;
    CSocketHandle& operator=(const CSocketHandle&) = delete;

    bool IsOpen() const;
    long GetSocket() const;
    int GetSocketType() const;
    bool Attach(long hSocket);
    long Detach();
    bool GetSockName(SockAddrIn& saddr_in) const;
    bool GetPeerName(SockAddrIn& saddr_in) const;
    void Close();

    bool AddMembership(const char* pszIPAddr, const char* pszNIC);
    bool DropMembership(const char* pszIPAddr, const char* pszNIC);

    bool CreateSocket(const char* pszHost, const char* pszServiceName, int nFamily, int nType,
                      unsigned int uOptions);
    bool ConnectTo(const char* pszHostName, const char* pszRemote, const char* pszServiceName,
                   int nFamily, int nType);

    // Bytes received, 0 when the time-out passed or an empty datagram
    // arrived, or -1 (a stream's peer that closed: 104 pending). A time-out
    // of 0 or INFINITE does not wait before receiving; on a socket of
    // ConnectTo the receive itself gives up after 3 s (SO_RCVTIMEO), so that
    // an INFINITE Read of a silent peer ends with -1 then. A host's signal
    // (a timer without SA_RESTART) neither ends the wait nor fails the
    // receive, here or in Write. Prints its lines to stdout.
    int Read(unsigned char* lpBuffer, unsigned long dwSize, sockaddr* lpAddrIn,
             unsigned long dwTimeout);
    // Bytes sent, 0 when the time-out passed before any byte went, or -1.
    // With a time-out the data goes out as room comes, until all is sent or
    // the time has passed; then the count sent so far. A time-out of 0 sends
    // what fits at once; INFINITE sends at once, blocking.
    int Write(unsigned char* lpBuffer, unsigned long dwCount, sockaddr* lpAddrIn,
              unsigned long dwTimeout);

    static bool InitLibrary(unsigned short wVersion);
    static bool ReleaseLibrary();
    static long WaitForConnection(long hSocket);
    static bool ShutdownConnection(long hSocket);

    // Host byte order; 0 when the service is not found, or is a number
    // above 65535.
    static unsigned short GetPortNumber(const char* pszServiceName);
    // Host byte order; 0xFFFFFFFF when nothing was found. Null or empty: the
    // local host.
    static unsigned long GetIPAddress(const char* pszHostName);
    static bool GetLocalName(char* pszName, unsigned int nSize);
    static bool GetLocalAddress(char* pszAddress, unsigned int nSize);
    static bool FormatIP(char* pszIPAddr, unsigned int nSize, unsigned long ulAddr, bool bFmtHost);
    // Network byte order; only the first octet counts.
    static bool IsUnicastIP(unsigned long ulAddr);
    static bool IsMulticastIP(unsigned long ulAddr);

protected:
    long m_hSocket;
};

#endif
