/*
 * Implements the WebSocket protocol's byte work without any I/O: the handshake's accept key, built
 * from SHA-1 and Base64, the framing of outgoing messages, and the decoding of a client's frames.
 * The decoder takes bytes in whatever pieces they arrive; Next yields one event at a time, joining
 * fragments into whole messages, and an event of kind None means more input is needed or the
 * stream is over. A protocol error or a close ends the decoding for good.
 */
#include "http/WebSocket.h"

#include <cstdint>

namespace {

const char* const WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
const char* const BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The longest length that fits the frame's 7-bit field, where 126 and 127 announce an extended
// length.
const std::size_t CONTROL_MAX = 125;

std::uint32_t Rotl(std::uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Mixes one 64-byte block into the running state `h`. The words are put together high byte first,
// as SHA-1 asks, whatever the host's byte order.
void Sha1Block(const unsigned char* p, std::uint32_t h[5])
{
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = std::uint32_t(p[4 * i]) << 24 | std::uint32_t(p[4 * i + 1]) << 16 | std::uint32_t(p[4 * i + 2]) << 8 |
               std::uint32_t(p[4 * i + 3]);
    for (int i = 16; i < 80; ++i)
        w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const std::uint32_t t = Rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = t;
    }
    // Added to the old state, not stored over it: this chains each block to the ones before.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

// The padding sign is not in the alphabet and gives -1 too, so FromBase64 looks for '=' before it
// rejects a negative value.
int Base64Value(char c)
{
    for (int i = 0; i < 64; ++i)
        if (BASE64[i] == c)
            return i;
    return -1;
}

// The byte length of the UTF-8 sequence led by `c` and the least value it
// may encode (shorter forms are overlong); 0 for a byte that leads none.
int SequenceLength(unsigned char c, std::uint32_t* least)
{
    if (c < 0x80) {
        *least = 0;
        return 1;
    }
    if ((c & 0xE0) == 0xC0) {
        *least = 0x80;
        return 2;
    }
    if ((c & 0xF0) == 0xE0) {
        *least = 0x800;
        return 3;
    }
    if ((c & 0xF8) == 0xF0) {
        *least = 0x10000;
        return 4;
    }
    return 0;
}

bool ValidCloseCode(int code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

}  // namespace

std::string Sha1(const std::string& data)
{
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string padded = data;
    padded += '\x80';
    // Leaves exactly 8 bytes of the last block for the length. A 24-character key with the
    // 36-character GUID is 60 bytes: the marker makes 61, zeros fill up to 120, and the length
    // ends the second block at 128.
    while (padded.size() % 64 != 56)
        padded += '\0';
    const std::uint64_t bits = std::uint64_t(data.size()) * 8;
    for (int i = 7; i >= 0; --i)
        padded += static_cast<char>(bits >> (8 * i));
    for (std::size_t at = 0; at < padded.size(); at += 64)
        Sha1Block(reinterpret_cast<const unsigned char*>(padded.data() + at), h);
    std::string digest;
    for (std::uint32_t word : h)
        for (int i = 3; i >= 0; --i)
            digest += static_cast<char>(word >> (8 * i));
    return digest;
}

std::string ToBase64(const std::string& bytes)
{
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 3; ++j)
            v = v << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0);
        // A group of n bytes gives n + 1 characters, the rest being padding: the single byte 0x4D
        // makes v 0x4D0000, whose first two sextets are 19 and 16, hence "TQ==".
        for (std::size_t j = 0; j < 4; ++j)
            out += j <= n ? BASE64[(v >> (18 - 6 * j)) & 63] : '=';
    }
    return out;
}

// Strict decoding: whole groups of four, with no line breaks or spaces. When it returns false,
// `*bytes` may already hold the groups decoded before the fault.
bool FromBase64(const std::string& text, std::string* bytes)
{
    bytes->clear();
    if (text.size() % 4 != 0)
        return false;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pads = 0;
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            const int value = Base64Value(c);
            // Padding counts only in the last two places of the last group, and nothing but
            // padding may follow it: "TQ==" gives one byte, "TQ=A" is refused.
            if (c == '=' && last && j >= 2) {
                ++pads;
                v <<= 6;
                continue;
            }
            if (value < 0 || pads > 0)
                return false;
            v = v << 6 | static_cast<std::uint32_t>(value);
        }
        for (int j = 0; j < 3 - pads; ++j)
            *bytes += static_cast<char>(v >> (16 - 8 * j));
    }
    return true;
}

std::string WsAcceptKey(const std::string& key)
{
    return ToBase64(Sha1(key + WS_GUID));
}

bool ValidUtf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t least = 0;
        const auto lead = static_cast<unsigned char>(text[i]);
        const int n = SequenceLength(lead, &least);
        if (n == 0 || i + static_cast<std::size_t>(n) > text.size())
            return false;
        // The shift leaves the lead byte's payload bits: 5, 4 or 3 for a length of 2, 3 or 4. For
        // E2 82 AC the value goes from 0x02 to 0x82 to 0x20AC.
        std::uint32_t cp = n == 1 ? lead : lead & (0x7F >> n);
        for (int j = 1; j < n; ++j) {
            const auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(j)]);
            if ((c & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (c & 0x3F);
        }
        // Refuses overlong forms (C0 80 would give 0, below the least 0x80), values beyond
        // Unicode's range, and the surrogates.
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

void AppendWsFrame(std::string* out, unsigned char opcode, const char* data, std::size_t len, bool fin)
{
    *out += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F));
    // The shortest length form is chosen: 5 is one byte, 200 becomes 126 00 C8, and 70000 becomes
    // 127 and eight bytes ending in 01 11 70. The mask bit stays clear, as a server's frames must
    // be unmasked.
    if (len < 126) {
        *out += static_cast<char>(len);
    } else if (len <= 0xFFFF) {
        *out += static_cast<char>(126);
        *out += static_cast<char>(len >> 8);
        *out += static_cast<char>(len);
    } else {
        *out += static_cast<char>(127);
        for (int i = 7; i >= 0; --i)
            *out += static_cast<char>(std::uint64_t(len) >> (8 * i));
    }
    out->append(data, len);
}

std::string WsCloseFrame(int code, const std::string& reason)
{
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code);
    // Two of the 125 bytes go to the code, so 123 are left for the reason.
    payload += reason.substr(0, CONTROL_MAX - 2);
    std::string frame;
    AppendWsFrame(&frame, WS_CLOSE, payload.data(), payload.size());
    return frame;
}

// Makes the error final: the buffered input is dropped and m_failed keeps Next from parsing again,
// so the error is reported once.
CWsDecoder::Event CWsDecoder::Fail(int code, const std::string& why)
{
    m_failed = true;
    m_in.clear();
    m_pos = 0;
    Event e;
    e.kind = Kind::Error;
    e.code = code;
    e.data = why;
    return e;
}

CWsDecoder::Event CWsDecoder::Control(unsigned char opcode, std::string payload)
{
    Event e;
    if (opcode == WS_PING || opcode == WS_PONG) {
        e.kind = opcode == WS_PING ? Kind::Ping : Kind::Pong;
        e.data = std::move(payload);
        return e;
    }
    // A code takes two bytes, so a payload is either empty, meaning no status, or at least two
    // long.
    if (payload.size() == 1)
        return Fail(WS_CLOSE_PROTOCOL, "a close frame of one byte");
    e.kind = Kind::Close;
    e.code = WS_CLOSE_NO_STATUS;
    if (payload.size() >= 2) {
        e.code = static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
        if (!ValidCloseCode(e.code))
            return Fail(WS_CLOSE_PROTOCOL, "close code " + std::to_string(e.code) + " is not one a peer sends");
        e.data = payload.substr(2);
        if (!ValidUtf8(e.data))
            return Fail(WS_CLOSE_BAD_DATA, "a close reason that is not UTF-8");
    }
    m_failed = true;  // nothing counts after a close
    return e;
}

// Parses from m_pos and consumes nothing until a whole frame is there; an incomplete one is parsed
// again from its first byte at the next call.
CWsDecoder::Event CWsDecoder::Next()
{
    while (!m_failed) {
        const std::size_t avail = m_in.size() - m_pos;
        const auto* p = reinterpret_cast<const unsigned char*>(m_in.data() + m_pos);
        if (avail < 2)
            break;
        const bool fin = (p[0] & 0x80) != 0;
        const unsigned char opcode = p[0] & 0x0F;
        const bool control = (opcode & 0x08) != 0;
        if ((p[0] & 0x70) != 0)
            return Fail(WS_CLOSE_PROTOCOL, "reserved bits set");
        if ((p[1] & 0x80) == 0)
            return Fail(WS_CLOSE_PROTOCOL, "an unmasked client frame");
        if (control ? opcode > WS_PONG : opcode > WS_BINARY)
            return Fail(WS_CLOSE_PROTOCOL, "unknown opcode " + std::to_string(opcode));
        std::size_t header = 2;
        std::uint64_t len = p[1] & 0x7F;
        if (len == 126 || len == 127) {
            header += len == 126 ? 2 : 8;
            if (avail < header)
                break;
            const std::size_t bytes = header - 2;
            len = 0;
            for (std::size_t i = 0; i < bytes; ++i)
                len = len << 8 | p[2 + i];
            if ((len >> 63) != 0)
                return Fail(WS_CLOSE_PROTOCOL, "a length with its top bit set");
        }
        if (control && (!fin || len > CONTROL_MAX))
            return Fail(WS_CLOSE_PROTOCOL, "a control frame fragmented or over 125 bytes");
        // Both sides equal is the error: a continuation while no message is open, or a new text or
        // binary frame while one is.
        if (!control && (opcode == WS_CONTINUATION) == (m_messageOp == 0))
            return Fail(WS_CLOSE_PROTOCOL, opcode == WS_CONTINUATION ? "a continuation without a message"
                                                                     : "a new message inside a fragmented one");
        // Judged from the header, before the payload has arrived, so an oversized message is not
        // buffered first. With a limit of 65536 and 60000 bytes collected, a frame of 6000 exceeds
        // the 5536 left. Since m_message stays within m_max, the subtraction cannot wrap.
        if (!control && len > m_max - m_message.size())
            return Fail(WS_CLOSE_TOO_BIG, "a message over " + std::to_string(m_max) + " bytes");
        if (avail < header + 4 + len)
            break;
        const unsigned char* mask = p + header;
        std::string payload(reinterpret_cast<const char*>(mask + 4), static_cast<std::size_t>(len));
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4]));
        m_pos += header + 4 + static_cast<std::size_t>(len);
        // Returned without touching m_message or m_messageOp, so a ping between two fragments
        // leaves the message intact.
        if (control)
            return Control(opcode, std::move(payload));
        if (opcode != WS_CONTINUATION)
            m_messageOp = opcode;
        m_message += payload;
        if (!fin)
            continue;
        Event e;
        e.kind = m_messageOp == WS_TEXT ? Kind::Text : Kind::Binary;
        e.data.swap(m_message);
        m_messageOp = 0;
        // Checked on the joined message, not per frame, because a fragment may end in the middle
        // of a character.
        if (e.kind == Kind::Text && !ValidUtf8(e.data))
            return Fail(WS_CLOSE_BAD_DATA, "a text message that is not UTF-8");
        return e;
    }
    // Consumed bytes are erased only when no further whole frame is left, so many small frames
    // from one read cost a single move of the remainder.
    if (m_pos > 0) {
        m_in.erase(0, m_pos);
        m_pos = 0;
    }
    return Event();
}
