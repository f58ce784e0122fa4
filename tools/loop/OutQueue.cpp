#include "loop/OutQueue.h"

namespace {

// Consumed bytes are cut off the front once they are this many.
const std::size_t COMPACT_AT = 65536;

}  // namespace

void OutQueue::Add(const void* data, std::size_t len)
{
    m_bytes.append(static_cast<const char*>(data), len);
}

void OutQueue::Drop(std::size_t n)
{
    m_head += n < Size() ? n : Size();
    if (m_head == m_bytes.size()) {
        Clear();
    } else if (m_head >= COMPACT_AT) {
        m_bytes.erase(0, m_head);
        m_head = 0;
    }
}

void OutQueue::Clear()
{
    m_bytes.clear();
    m_head = 0;
}
