/*
 * Feeds the chunks from a second thread, which shares its progress with the test through the
 * atomic m_sent.
 */
#include "ChunkFeeder.h"

#include <unistd.h>

#include "BytePattern.h"

ChunkFeeder::ChunkFeeder(std::function<bool(const std::string&)> write, std::size_t chunkSize, int count)
    : m_chunk(BytePattern(chunkSize, 17)), m_count(count)
{
    m_thread = std::thread([this, write] {
        for (int i = 0; i < m_count && write(m_chunk); ++i)
            ++m_sent;
    });
}

std::size_t ChunkFeeder::BytesOnceStalled() const
{
    int before = -1;
    // No count equals the initial -1, so at least one sleep passes before a stall is reported.
    for (int i = 0; i < 100 && m_sent != before; ++i) {
        before = m_sent;
        usleep(100000);
    }
    return static_cast<std::size_t>(m_sent.load()) * m_chunk.size();
}

bool ChunkFeeder::Whole(const std::string& got) const
{
    if (got.size() != Total())
        return false;
    for (std::size_t at = 0; at < got.size(); at += m_chunk.size())
        if (got.compare(at, m_chunk.size(), m_chunk) != 0)
            return false;
    return true;
}

// Waits for as long as a write blocks, so the destination must be drained or refuse first.
void ChunkFeeder::Join()
{
    if (m_thread.joinable())
        m_thread.join();
}
