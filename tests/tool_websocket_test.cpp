// The WebSocket framing, with no I/O: SHA-1 and base64 against their
// standards' vectors, the handshake key and the frames of RFC 6455's
// examples, and what a client may not send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/WebSocket.h"

namespace {

// Checks the digest, base64 and frame functions against fixed expected results, and feeds the
// decoder client frames built in memory. ClientFrame builds the masked frames and Bytes the raw
// ones; Decode pushes them through a new CWsDecoder and collects the events for comparison. Hex
// turns binary results into lowercase text, so a failed comparison prints something readable. The
// decoder tests cover whole and split input, the closing codes for refused input, and the size
// bound from both sides. No decoder is shared between tests, so their order does not matter.
std::string Hex(const std::string& bytes)
{
    static const char* const digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Takes ints so that values above 0x7F can stand in braces; a list of char would reject them as
// narrowing where char is signed. Each value is expected to fit in one byte, as the cast keeps no
// more.
std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

// A client's frame: masked with `key`, the length in the shortest form
// unless `longForm` asks for the 64-bit one.
std::string ClientFrame(int first, const std::string& payload, const char* key = "\x37\xfa\x21\x3d",
                        bool longForm = false)
{
    std::string out;
    out += static_cast<char>(first);
    const std::size_t n = payload.size();
    if (n < 126 && !longForm) {
        // The top bit marks the frame as masked and the low seven hold the length, so five bytes
        // of payload give 0x85.
        out += static_cast<char>(0x80 | n);
    } else if (n <= 0xFFFF && !longForm) {
        // 0xFE is the mask bit plus 126, which announces a 16-bit length, high byte first: 256
        // bytes give FE 01 00.
        out += Bytes({0xFE, static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)});
    } else {
        // The mask bit plus 127 announces eight length bytes, written from the highest down. With
        // longForm even a payload of four bytes gets here.
        out += static_cast<char>(0xFF);
        for (int i = 7; i >= 0; --i)
            out += static_cast<char>(static_cast<unsigned long long>(n) >> (8 * i));
    }
    // The count is explicit, so a key may contain a zero byte, but it must point to at least four
    // bytes.
    out.append(key, 4);
    // Masking is XOR with the key repeated every four bytes: 'H' (0x48) with 0x37 becomes 0x7F.
    // The length in the header is unaffected.
    for (std::size_t i = 0; i < n; ++i)
        out += static_cast<char>(payload[i] ^ key[i % 4]);
    return out;
}

// Returns the events in the order the decoder gives them. After each Feed it calls Next until
// None, since one chunk can complete several frames, or none when fed byte by byte. The loop ends
// only if Next comes to None after a Close or an Error too.
std::vector<CWsDecoder::Event> Decode(const std::string& input, std::size_t max = 1 << 20, bool byteByByte = false)
{
    CWsDecoder d(max);
    std::vector<CWsDecoder::Event> events;
    const std::size_t step = byteByByte ? 1 : input.size();
    for (std::size_t at = 0; at < input.size(); at += step) {
        d.Feed(input.data() + at, std::min(step, input.size() - at));
        for (CWsDecoder::Event e = d.Next(); e.kind != CWsDecoder::Kind::None; e = d.Next())
            events.push_back(e);
    }
    return events;
}

TEST(Sha1, KnownDigests)
{
    struct Case {
        std::string input;
        const char* digest;
    };
    // Padding takes one byte and the length eight, so 55 bytes just fill a 64-byte block (55 + 1 +
    // 8) and 56 need a second one. 119 is the same edge one block later.
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        // Around the padding's edges: the length fits in the last block, or not.
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex(Sha1(c.input)), c.digest) << c.input.size() << " bytes";
}

// The inputs run through all three remainders of a length divided by three, which give two, one or
// no padding signs. Each is also decoded back.
TEST(Base64, EncodesAndDecodesTheStandardsVectors)
{
    const std::pair<const char*, const char*> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(ToBase64(c.first), c.second);
        std::string back;
        EXPECT_TRUE(FromBase64(c.second, &back)) << c.second;
        EXPECT_EQ(back, c.first);
    }
    // These 24 bits split into the values 62, 63, 62, 63, the two symbols that are neither letters
    // nor digits.
    EXPECT_EQ(ToBase64(Bytes({0xFB, 0xFF, 0xBF})), "+/+/");
}

TEST(Base64, RefusesWhatIsNotBase64)
{
    // Covers wrong lengths, padding that is too long, too early or followed by more data, and
    // characters outside the alphabet. The last entry is eight characters long, so a length check
    // alone would let its newline through.
    for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "=Zm9", "Zg==Zg==", "Zm=v", "Zm 9v", "Zm9vYg=\n"}) {
        std::string out;
        EXPECT_FALSE(FromBase64(bad, &out)) << bad;
    }
}

TEST(WebSocketHandshake, AcceptKeyOfTheRfcExample)
{
    // The key is hashed as the text it arrives as, not decoded first. A 20-byte digest always
    // gives 28 base64 characters, the last one padding.
    EXPECT_EQ(WsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrames, ServerFramesAsTheRfcWritesThem)
{
    std::string hello;
    AppendWsFrame(&hello, WS_TEXT, "Hello", 5);
    EXPECT_EQ(Hex(hello), "810548656c6c6f");
    std::string fragments;
    // The false clears the final bit, so the first byte is 01 instead of 81. The continuation
    // carries opcode 0 with the final bit set, hence 80.
    AppendWsFrame(&fragments, WS_TEXT, "Hel", 3, false);
    AppendWsFrame(&fragments, WS_CONTINUATION, "lo", 2);
    EXPECT_EQ(Hex(fragments), "010348656c" "80026c6f");
    // The three length forms, each at its edges.
    for (const auto& c : std::vector<std::pair<std::size_t, std::string>>{{0, "8200"},
                                                                          {125, "827d"},
                                                                          {126, "827e007e"},
                                                                          {256, "827e0100"},
                                                                          {65535, "827effff"},
                                                                          {65536, "827f0000000000010000"}}) {
        std::string frame;
        const std::string payload(c.first, 'x');
        AppendWsFrame(&frame, WS_BINARY, payload.data(), payload.size());
        // Cuts the payload off, so just the header is compared. Two hex digits stand for one byte:
        // "827e007e" is a header of four.
        EXPECT_EQ(Hex(frame.substr(0, frame.size() - c.first)), c.second) << c.first;
        EXPECT_EQ(frame.size() - c.first, c.second.size() / 2);
    }
    // 0x03e8 is 1000, sent high byte first as the two payload bytes.
    EXPECT_EQ(Hex(WsCloseFrame(1000, "")), "880203e8");
    // The code takes two of the 125 bytes, so the 200-byte reason is cut to 123; the other two
    // bytes counted are the header.
    EXPECT_EQ(WsCloseFrame(1001, std::string(200, 'r')).size(), 2u + 125u) << "a control frame holds 125 bytes";
}

TEST(WebSocketDecoder, ReadsTheRfcExamplesWholeOrByteByByte)
{
    // "Hello" masked, as the RFC's example; a masked pong; fragments around a ping.
    const std::string input = Bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}) +
                              Bytes({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}) +
                              ClientFrame(0x01, "Hel") + ClientFrame(0x89, "are you there") + ClientFrame(0x80, "lo") +
                              ClientFrame(0x82, std::string(256, '\xAA')) +
                              ClientFrame(0x82, std::string(65536, '\x01')) + ClientFrame(0x82, "long", "abcd", true) +
                              ClientFrame(0x82, "") + ClientFrame(0x88, Bytes({0x03, 0xe8}) + "bye");
    // Both ways of feeding must give the same events, so a header, key or payload split at any
    // byte has to be resumed.
    for (bool byteByByte : {false, true}) {
        const auto events = Decode(input, 1 << 20, byteByByte);
        // Ten frames make nine events, because the two text fragments are joined into one. The
        // assertion also guards the indexing below.
        ASSERT_EQ(events.size(), 9u) << byteByByte;
        using K = CWsDecoder::Kind;
        EXPECT_EQ(events[0].kind, K::Text);
        EXPECT_EQ(events[0].data, "Hello");
        EXPECT_EQ(events[1].kind, K::Pong);
        EXPECT_EQ(events[1].data, "Hello");
        EXPECT_EQ(events[2].kind, K::Ping) << "a control frame between fragments comes at once";
        EXPECT_EQ(events[2].data, "are you there");
        EXPECT_EQ(events[3].kind, K::Text);
        EXPECT_EQ(events[3].data, "Hello");
        EXPECT_EQ(events[4].data, std::string(256, '\xAA'));
        EXPECT_EQ(events[4].kind, K::Binary);
        EXPECT_EQ(events[5].data.size(), 65536u);
        EXPECT_EQ(events[6].data, "long");
        // Four bytes sent with the 64-bit length are accepted, though a shorter form would do.
        EXPECT_EQ(events[7].kind, K::Binary);
        EXPECT_EQ(events[7].data, "");
        EXPECT_EQ(events[8].kind, K::Close);
        // The first two payload bytes become the code and are taken off the data, which keeps just
        // the reason.
        EXPECT_EQ(events[8].code, 1000);
        EXPECT_EQ(events[8].data, "bye");
    }
}

// An empty close payload is legal and reported with a code of its own, while the valid text frame
// behind it must produce no event.
TEST(WebSocketDecoder, ACloseWithoutACodeAndNothingAfterIt)
{
    const auto events = Decode(ClientFrame(0x88, "") + ClientFrame(0x81, "late"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, CWsDecoder::Kind::Close);
    EXPECT_EQ(events[0].code, WS_CLOSE_NO_STATUS);
}

// What a client may not send, and the code the server closes with.
TEST(WebSocketDecoder, RefusesWhatAClientMayNotSend)
{
    struct Case {
        const char* what;
        std::string input;
        int code;
    };
    // Built with the server's own writer, which sets no mask bit.
    std::string unmasked;
    AppendWsFrame(&unmasked, WS_TEXT, "hi", 2);
    // The eight length bytes start with 0x80. The length is also far over the bound of 100 used
    // below, so the expected 1002 requires the top bit to be judged before the size.
    std::string topBit = Bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
    // 1002 stands for broken framing, 1007 for bad UTF-8 and 1009 for too much data. The 126-byte
    // ping exceeds the bound as well and must still give 1002. The last case has two frames within
    // the bound whose sum, 60 + 41 = 101, passes it, so the limit applies to the joined message.
    const Case cases[] = {
        {"unmasked", unmasked, 1002},
        {"reserved bit", ClientFrame(0xC1, "hi"), 1002},
        {"unknown data opcode", ClientFrame(0x83, "hi"), 1002},
        {"unknown control opcode", ClientFrame(0x8B, ""), 1002},
        {"fragmented ping", ClientFrame(0x09, "hi"), 1002},
        {"ping over 125", ClientFrame(0x89, std::string(126, 'p')), 1002},
        {"continuation first", ClientFrame(0x80, "lo"), 1002},
        {"message inside a message", ClientFrame(0x01, "Hel") + ClientFrame(0x81, "lo"), 1002},
        {"64-bit length with its top bit", topBit, 1002},
        {"close of one byte", ClientFrame(0x88, "\x03"), 1002},
        {"close code 1005", ClientFrame(0x88, Bytes({0x03, 0xED})), 1002},
        {"close code 999", ClientFrame(0x88, Bytes({0x03, 0xE7})), 1002},
        {"close code 5000", ClientFrame(0x88, Bytes({0x13, 0x88})), 1002},
        {"text not UTF-8", ClientFrame(0x81, "\xC3\x28"), 1007},
        {"text overlong", ClientFrame(0x81, "\xC0\xAF"), 1007},
        {"text a surrogate", ClientFrame(0x81, "\xED\xA0\x80"), 1007},
        {"text beyond U+10FFFF", ClientFrame(0x81, "\xF4\x90\x80\x80"), 1007},
        {"text cut in a sequence", ClientFrame(0x81, "ok\xE2\x82"), 1007},
        {"close reason not UTF-8", ClientFrame(0x88, Bytes({0x03, 0xE8, 0xFF})), 1007},
        {"one frame over the bound", ClientFrame(0x82, std::string(101, 'x')), 1009},
        {"fragments over the bound", ClientFrame(0x02, std::string(60, 'x')) + ClientFrame(0x80, std::string(41, 'x')),
         1009},
    };
    for (const Case& c : cases) {
        // A valid frame follows each bad input; the Error must still be the last event, so
        // decoding may not pick up again after it.
        const auto events = Decode(c.input + ClientFrame(0x81, "after"), 100);
        ASSERT_FALSE(events.empty()) << c.what;
        EXPECT_EQ(events.back().kind, CWsDecoder::Kind::Error) << c.what;
        EXPECT_EQ(events.back().code, c.code) << c.what << ": " << events.back().data;
    }
}

TEST(WebSocketDecoder, AnOversizedFrameIsRefusedFromItsHeader)
{
    // No waiting for (or holding) a body the bound refuses anyway.
    CWsDecoder d(1000);
    // Announces 2^32 bytes and ends before the mask key. A length cut to 32 bits would read as 0
    // and pass the bound.
    const std::string header = Bytes({0x82, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0});
    d.Feed(header.data(), header.size());
    const CWsDecoder::Event e = d.Next();
    EXPECT_EQ(e.kind, CWsDecoder::Kind::Error);
    EXPECT_EQ(e.code, WS_CLOSE_TOO_BIG);
}

TEST(WebSocketDecoder, TextUpToTheBoundAndValidUtf8)
{
    const std::string text = "\x24\xC2\xA2\xE2\x82\xAC\xF0\x90\x8D\x88";  // $ ¢ € and one of four bytes
    // The bound equals the text's size, 1 + 2 + 3 + 4 = 10 bytes, so it is inclusive and counts
    // bytes, not the four characters.
    const auto events = Decode(ClientFrame(0x81, text), text.size());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, CWsDecoder::Kind::Text);
    EXPECT_EQ(events[0].data, text);
}

}  // namespace
