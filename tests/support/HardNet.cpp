/*
 * Runs a background thread that accepts loopback connections one at a time, waits for the other
 * end to finish and then resets them, and also generates repeatable test bytes. The atomic stop
 * flag and counter are shared between that thread and its owner.
 */
#include "HardNet.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LoopbackPeer.h"

HardAcceptor::HardAcceptor()
{
    m_listen = BindLoopback(SOCK_STREAM);
    if (m_listen < 0 || listen(m_listen, 128) != 0 || (m_port = BoundPort(m_listen)) == 0)
        return;
    m_thread = std::thread([this] {
        while (!m_stop.load()) {
            pollfd p{m_listen, POLLIN, 0};
            // The 20 ms timeout lets the loop notice m_stop when no connection arrives.
            if (poll(&p, 1, 20) <= 0)
                continue;
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // Reset only after the device has closed its end: a reset that
            // overtakes a slow (emulated) connect would fail the Open.
            pollfd c{fd, POLLIN, 0};
            char byte;
            // Up to 100 waits of 20 ms, so a silent connection is held for about two seconds.
            for (int i = 0; i < 100 && !m_stop.load(); ++i) {
                if (poll(&c, 1, 20) > 0 && recv(fd, &byte, 1, 0) <= 0)
                    break;
            }
            linger lg{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            close(fd);
            m_accepted.fetch_add(1);
        }
    });
}

HardAcceptor::~HardAcceptor()
{
    // Stop, join, then close: the thread must not use the listener's number after it is closed.
    m_stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen >= 0)
        close(m_listen);
}

std::string HardPattern(std::size_t size, unsigned seed)
{
    std::string s(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, as the low bits of such a generator repeat after short cycles.
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}
