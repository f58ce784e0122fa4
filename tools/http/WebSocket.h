#ifndef TQSER_TOOL_WEBSOCKET_H
#define TQSER_TOOL_WEBSOCKET_H

#include <cstddef>
#include <string>

// RFC 6455's framing as a server speaks it, with no I/O: the handshake's
// key, the frames the server sends, and a decoder of what a client sends.
// The HTTP library brings no WebSocket part of its own.

// SHA-1 of `data`: 20 bytes.
std::string Sha1(const std::string& data);
// Base64 with padding; FromBase64 refuses any other character or a wrong length.
std::string ToBase64(const std::string& bytes);
bool FromBase64(const std::string& text, std::string* bytes);
// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string WsAcceptKey(const std::string& key);
bool ValidUtf8(const std::string& text);

enum WsOpcode : unsigned char {
    WS_CONTINUATION = 0x0,
    WS_TEXT = 0x1,
    WS_BINARY = 0x2,
    WS_CLOSE = 0x8,
    WS_PING = 0x9,
    WS_PONG = 0xA,
};

// Close codes the server sends.
enum : int {
    WS_CLOSE_NORMAL = 1000,
    WS_CLOSE_GOING_AWAY = 1001,
    WS_CLOSE_PROTOCOL = 1002,
    WS_CLOSE_NO_STATUS = 1005,  // received only: a close without a code
    WS_CLOSE_BAD_DATA = 1007,
    WS_CLOSE_TOO_BIG = 1009,
};

// One server frame (servers never mask) appended to `out`.
void AppendWsFrame(std::string* out, unsigned char opcode, const char* data, std::size_t len, bool fin = true);
// A close frame: the code, then the reason cut to what a control frame holds.
std::string WsCloseFrame(int code, const std::string& reason);

// The client's frames, fed as they arrive, taken out as whole messages
// (fragments joined) and control frames. After an error nothing more comes.
class CWsDecoder {
public:
    enum class Kind { None, Text, Binary, Ping, Pong, Close, Error };
    struct Event {
        Kind kind = Kind::None;
        std::string data;  // the message, a ping's payload, a close's reason, an error's text
        int code = 0;      // Close: the client's code (WS_CLOSE_NO_STATUS without one); Error: the code to close with
    };

    // `maxMessage`: the largest message, fragments together.
    explicit CWsDecoder(std::size_t maxMessage) : m_max(maxMessage) {}
    void Feed(const char* data, std::size_t len) { m_in.append(data, len); }
    // The next event of what was fed; Kind::None when more bytes are needed.
    Event Next();
    // Bytes fed and not yet taken into an event.
    std::size_t Buffered() const { return m_in.size() - m_pos; }

private:
    Event Fail(int code, const std::string& why);
    Event Control(unsigned char opcode, std::string payload);

    std::size_t m_max;
    std::string m_in;
    std::size_t m_pos = 0;
    std::string m_message;
    unsigned char m_messageOp = 0;  // the opcode of a message in fragments, 0 none
    bool m_failed = false;
};

#endif
