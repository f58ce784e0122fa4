#ifndef TQSER_KIT_WRITEBLOCKING_H
#define TQSER_KIT_WRITEBLOCKING_H

#include <cerrno>
#include <cstddef>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace kit {

// Writes all of `len` bytes to a blocking descriptor, resumed after
// signals; false once a write fails or takes nothing. A socket is sent to
// with MSG_NOSIGNAL: a peer gone is a failure, not SIGPIPE.
inline bool WriteBlocking(int fd, const void* data, std::size_t len, bool socket)
{
    const char* from = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t n = socket ? send(fd, from, len, MSG_NOSIGNAL) : write(fd, from, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        from += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool WriteBlocking(int fd, const std::string& data, bool socket)
{
    return WriteBlocking(fd, data.data(), data.size(), socket);
}

}  // namespace kit

#endif
