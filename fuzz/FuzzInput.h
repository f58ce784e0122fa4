#ifndef TQSER_FUZZ_FUZZINPUT_H
#define TQSER_FUZZ_FUZZINPUT_H

// Shared by the fuzz targets, which also build without libFuzzer as replay
// programs (see ReplayMain.cpp), so nothing here depends on clang.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A failed property aborts, so that libFuzzer keeps the input and the replay
// test fails.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

// Takes numbers and lines from the front of a fuzz input; an exhausted input
// gives zeros and empty texts.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, std::size_t size) : m_p(data), m_end(data + size) {}

    bool Empty() const { return m_p >= m_end; }

    uint8_t Byte() { return Empty() ? 0 : *m_p++; }

    uint32_t U32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(Byte()) << (8 * i);
        return v;
    }

    // Up to the next line feed, which is dropped. Bytes after a NUL stay in
    // the string but never reach a function that takes a C text.
    std::string Line()
    {
        std::string s;
        while (!Empty() && *m_p != '\n')
            s.push_back(static_cast<char>(*m_p++));
        if (!Empty())
            ++m_p;
        return s;
    }

    std::string Rest()
    {
        std::string s(reinterpret_cast<const char*>(m_p), static_cast<std::size_t>(m_end - m_p));
        m_p = m_end;
        return s;
    }

private:
    const uint8_t* m_p;
    const uint8_t* m_end;
};

#endif
