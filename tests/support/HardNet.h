#ifndef TQSER_TEST_HARDNET_H
#define TQSER_TEST_HARDNET_H

#include <atomic>
#include <string>
#include <thread>

// A TCP listener on 127.0.0.1 whose own thread takes every connection and
// resets it once the device has closed it: many short connections leave no
// TIME_WAIT behind and never fill the accept queue.
class HardAcceptor {
public:
    HardAcceptor();
    ~HardAcceptor();
    HardAcceptor(const HardAcceptor&) = delete;
    HardAcceptor& operator=(const HardAcceptor&) = delete;

    int Port() const { return m_port; }
    std::string Def() const { return "127.0.0.1:" + std::to_string(m_port); }
    long Accepted() const { return m_accepted.load(); }

private:
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_accepted{0};
    std::thread m_thread;
};

// A deterministic byte pattern, so that a lost, doubled or reordered byte
// shows in a comparison.
std::string HardPattern(std::size_t size, unsigned seed = 1);

#endif
