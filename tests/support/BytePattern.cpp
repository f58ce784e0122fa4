/*
 * Fills a string from a linear congruential generator, so equal sizes and seeds give equal bytes.
 */
#include "BytePattern.h"

std::string BytePattern(std::size_t size, unsigned seed)
{
    std::string s(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}
