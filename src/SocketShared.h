#ifndef TQSER_SOCKETSHARED_H
#define TQSER_SOCKETSHARED_H

// What the socket toolkit's files share. Not exported.

#include <cstdint>

namespace tq {

// The low 32 bits hold the address; unsigned long is wider on 64-bit hosts.
inline uint32_t Addr32(unsigned long ulAddr)
{
    return static_cast<uint32_t>(ulAddr);
}

}  // namespace tq

#endif
