#ifndef TQSER_TOOL_OUTQUEUE_H
#define TQSER_TOOL_OUTQUEUE_H

#include <cstddef>
#include <string>

// Bytes waiting for one destination, in order.
class OutQueue {
public:
    void Add(const void* data, std::size_t len);
    void Add(const std::string& text) { Add(text.data(), text.size()); }
    std::size_t Size() const { return m_bytes.size() - m_head; }
    bool Empty() const { return Size() == 0; }
    const unsigned char* Front() const { return reinterpret_cast<const unsigned char*>(m_bytes.data()) + m_head; }
    // The first `n` bytes went out.
    void Drop(std::size_t n);
    void Clear();

private:
    std::string m_bytes;
    std::size_t m_head = 0;
};

#endif
