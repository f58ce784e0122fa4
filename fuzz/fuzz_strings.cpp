// The toolkit's bounded string functions with every size, into buffers of
// exactly that size. The first byte picks the function (and the format),
// the next two give the size (-8 to 503), the rest is the text.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "SocketHandle.h"

namespace {

struct Dest {
    explicit Dest(int size) : bytes(size > 0 ? size : 0), buf(new char[bytes + 1])
    {
        std::memset(buf.get(), 'X', bytes + 1);
    }
    // A guard byte behind the buffer: a write there is caught in every build,
    // not only under AddressSanitizer.
    bool GuardIntact() const { return buf[bytes] == 'X'; }
    // Text of a call that must keep the first size - 1 bytes of `full`.
    void CheckCut(int size, const std::string& full) const
    {
        FUZZ_CHECK(GuardIntact());
        if (size <= 0) {
            FUZZ_CHECK(buf[0] == 'X');
            return;
        }
        const std::size_t keep = full.size() < bytes - 1 ? full.size() : bytes - 1;
        FUZZ_CHECK(std::memcmp(buf.get(), full.data(), keep) == 0);
        FUZZ_CHECK(buf[keep] == '\0');
        FUZZ_CHECK(buf[bytes - 1] == '\0');
    }
    std::size_t bytes;
    std::unique_ptr<char[]> buf;
};

void Copy(int size, const std::string& text)
{
    Dest d(size);
    const std::string src(text.c_str());
    FUZZ_CHECK(StringCbCopyA(d.buf.get(), size, src.c_str()) == 0);
    d.CheckCut(size, src);
}

void Length(int size, const std::string& text)
{
    // No terminator of our own: only `max` bytes may be looked at.
    const int max = size < 0 ? size : static_cast<int>(static_cast<std::size_t>(size) % (text.size() + 1));
    std::unique_ptr<char[]> buf(new char[text.size() ? text.size() : 1]);
    std::memcpy(buf.get(), text.data(), text.size());
    unsigned int length = 12345;
    FUZZ_CHECK(StringCbLengthA(buf.get(), max, &length) == 0);
    if (max >= 0)
        FUZZ_CHECK(length == strnlen(buf.get(), static_cast<std::size_t>(max)));
}

void Printf(int size, uint8_t pick, const std::string& text)
{
    Dest d(size);
    const std::string s(text.c_str());
    char full[1200];
    unsigned char o[4] = {};
    std::memcpy(o, text.data(), text.size() < 4 ? text.size() : 4);
    switch (pick % 4) {
    case 0:
        StringCbPrintfA(d.buf.get(), size, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
        std::snprintf(full, sizeof full, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
        break;
    case 1:
        StringCbPrintfA(d.buf.get(), size, "%s", s.c_str());
        std::snprintf(full, sizeof full, "%s", s.c_str());
        break;
    case 2:
        StringCbPrintfA(d.buf.get(), size, "%d:%.*s,%c", size, 300, s.c_str(), o[0] ? o[0] : '-');
        std::snprintf(full, sizeof full, "%d:%.*s,%c", size, 300, s.c_str(), o[0] ? o[0] : '-');
        break;
    default:
        StringCbPrintfA(d.buf.get(), size, "%-20s|%5u", s.substr(0, 100).c_str(), o[1]);
        std::snprintf(full, sizeof full, "%-20s|%5u", s.substr(0, 100).c_str(), o[1]);
        break;
    }
    d.CheckCut(size, full);
}

// The functions accept a null text as an empty one.
void NullTexts(int size)
{
    Dest d(size);
    FUZZ_CHECK(StringCbCopyA(d.buf.get(), size, nullptr) == 0);
    d.CheckCut(size, "");
    Dest e(size);
    FUZZ_CHECK(StringCbPrintfA(e.buf.get(), size, nullptr) == 0);
    e.CheckCut(size, "");
    unsigned int length = 12345;
    FUZZ_CHECK(StringCbLengthA(nullptr, size, &length) == 0);
    FUZZ_CHECK(length == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t pick = in.Byte();
    const int lo = in.Byte();
    const int hi = in.Byte();
    const int bufSize = ((hi << 8 | lo) % 512) - 8;
    const std::string text = in.Rest();
    switch (pick % 4) {
    case 0: Copy(bufSize, text); break;
    case 1: Length(bufSize, text); break;
    case 2: Printf(bufSize, pick / 4, text); break;
    default: NullTexts(bufSize); break;
    }
    return 0;
}
