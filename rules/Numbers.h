#ifndef TQSER_RULES_NUMBERS_H
#define TQSER_RULES_NUMBERS_H

// How a definition's numbers are read. Header-only, so that a host that
// reads a definition gets the value the module gets.

#include <climits>
#include <cstddef>

namespace tq {

namespace numbers {

constexpr bool IsSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace numbers

// Out of line, as a call: inlined, they would widen the frames of the
// lookups that read a number only on their rarer paths.

// Like "%d" of sscanf: true and the value when the text begins with a
// number (optional white space and sign, then decimal digits). Looks at no
// more than `maxLen` characters. Out-of-range values clamp to the int
// range, as strtol does on the 32-bit target, so both builds read the same.
__attribute__((noinline)) inline bool ScanInt(const char* text, std::size_t maxLen, int* value)
{
    std::size_t i = 0;
    while (i < maxLen && text[i] && numbers::IsSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < maxLen && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= maxLen || !numbers::IsDigit(text[i]))
        return false;
    long long v = 0;
    for (; i < maxLen && numbers::IsDigit(text[i]); ++i) {
        if (v <= static_cast<long long>(INT_MAX) + 1)
            v = v * 10 + (text[i] - '0');
    }
    if (negative)
        v = -v;
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    *value = static_cast<int>(v);
    return true;
}

// The way atoi reads: the number at the start, 0 when there is none.
__attribute__((noinline)) inline int ReadInt(const char* text, std::size_t maxLen = static_cast<std::size_t>(-1))
{
    int value = 0;
    return ScanInt(text, maxLen, &value) ? value : 0;
}

}  // namespace tq

#endif
