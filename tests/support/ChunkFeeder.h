#ifndef TQSER_TEST_CHUNKFEEDER_H
#define TQSER_TEST_CHUNKFEEDER_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

// Feeds copies of one chunk to a destination that may stop taking them, on
// a thread of its own: the test sees how far it got while the destination
// stalls, then drains it and checks that every byte came in order.
class ChunkFeeder {
public:
    // `write` hands one chunk over, blocking while the destination is full;
    // false stops the feed.
    ChunkFeeder(std::function<bool(const std::string&)> write, std::size_t chunkSize, int count);
    ~ChunkFeeder() { Join(); }
    ChunkFeeder(const ChunkFeeder&) = delete;
    ChunkFeeder& operator=(const ChunkFeeder&) = delete;

    // Waits, up to ten seconds, until no chunk went for a tenth of a second;
    // the bytes that went by then.
    std::size_t BytesOnceStalled() const;
    std::size_t Total() const { return m_chunk.size() * static_cast<std::size_t>(m_count); }
    // True when `got` is every chunk, in order.
    bool Whole(const std::string& got) const;
    void Join();

private:
    std::string m_chunk;
    int m_count;
    std::atomic<int> m_sent{0};
    std::thread m_thread;
};

#endif
