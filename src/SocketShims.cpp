// The socket toolkit's Windows-style layer: the two error cells, bounded
// string copy, length and format, the exchange and the socket close.
#include "SocketHandle.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>


// Plain int cells, so that hosts can name them; every access below is atomic
// so that threads sharing them see whole values, and a pending socket error
// is taken by exactly one WSAGetLastError.
extern "C" {
TQSER_API int _lastError = 0;
TQSER_API int _lastWSA = 0;
}

void SetLastError(int nErrorCode)
{
    __atomic_store_n(&_lastError, nErrorCode, __ATOMIC_SEQ_CST);
}

int GetLastError()
{
    return __atomic_load_n(&_lastError, __ATOMIC_SEQ_CST);
}

int WSASetLastError(int nErrorCode)
{
    __atomic_store_n(&_lastWSA, nErrorCode, __ATOMIC_SEQ_CST);
    return nErrorCode;
}

int WSAGetLastError()
{
    const int pending = __atomic_exchange_n(&_lastWSA, 0, __ATOMIC_SEQ_CST);
    return pending != 0 ? pending : errno;
}

int StringCbCopyA(char* pszDest, int cbDest, const char* pszSrc)
{
    if (pszDest == nullptr || cbDest <= 0)
        return 0;
    const std::size_t length =
        pszSrc != nullptr ? strnlen(pszSrc, static_cast<std::size_t>(cbDest) - 1) : 0;
    if (length != 0)
        std::memmove(pszDest, pszSrc, length);
    pszDest[length] = '\0';
    pszDest[cbDest - 1] = '\0';
    return 0;
}

int StringCbLengthA(const char* psz, int cbMax, unsigned int* pcbLength)
{
    if (pcbLength == nullptr)
        return 0;
    const std::size_t max = cbMax > 0 ? static_cast<std::size_t>(cbMax) : 0;
    // No zero byte within the maximum: the whole maximum is text.
    *pcbLength = psz != nullptr ? static_cast<unsigned int>(strnlen(psz, max)) : 0;
    return 0;
}

int StringCbPrintfA(char* pszDest, int cbDest, const char* pszFormat, ...)
{
    if (pszDest == nullptr || cbDest <= 0)
        return 0;
    pszDest[0] = '\0';
    if (pszFormat != nullptr) {
        va_list args;
        va_start(args, pszFormat);
        std::vsnprintf(pszDest, static_cast<std::size_t>(cbDest), pszFormat, args);
        va_end(args);
    }
    pszDest[cbDest - 1] = '\0';
    return 0;
}

long InterlockedExchange(long* plTarget, long lValue)
{
    return __atomic_exchange_n(plTarget, lValue, __ATOMIC_SEQ_CST);
}

int closesocket(long hSocket)
{
    if (hSocket < 0 || hSocket > INT_MAX) {
        errno = EBADF;
        return -1;
    }
    return close(static_cast<int>(hSocket));
}
