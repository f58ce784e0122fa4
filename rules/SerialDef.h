#ifndef TQSER_RULES_SERIALDEF_H
#define TQSER_RULES_SERIALDEF_H

// How a serial definition is read: the family of its name, the port digit,
// the fields, the node it names and the speeds the line table has.
// Header-only and the standard library alone: the module reads definitions
// with these functions, and a host that asks them learns what the module
// makes of a definition without parsing its note.

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "Identifiers.h"
#include "Numbers.h"

namespace tq {

// A name holds up to 15 characters and the NUL; a field is read as a
// number over no more characters.
constexpr std::size_t SERIAL_NAME_SIZE = 16;
constexpr std::size_t SERIAL_FIELD_CHARS = SERIAL_NAME_SIZE - 1;
// What a device holds before a definition names its port.
constexpr char SERIAL_DEFAULT_NAME[] = "COM";
constexpr int SERIAL_DEFAULT_PORT = 1;

namespace serial {

constexpr char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive; `prefix` is in lower case. Stops at the end of `text`.
inline bool StartsWith(const char* text, const char* prefix)
{
    for (; *prefix; ++text, ++prefix) {
        if (Lower(*text) != *prefix)
            return false;
    }
    return true;
}

// The family after "tty": ttyXRUSB, ttyEXA and ttySBC are RS-485 lines;
// ttyUSB, ttyFT, ttyEC and ttyACM are USB adapters.
inline int TtyKind(const char* rest)
{
    switch (Lower(rest[0])) {
    case 'x': return StartsWith(rest + 1, "rusb") ? SER_KIND_COM485 : SER_KIND_COM;
    case 'e':
        if (StartsWith(rest + 1, "xa"))
            return SER_KIND_COM485;
        return StartsWith(rest + 1, "c") ? SER_KIND_COMUSB : SER_KIND_COM;
    case 's': return StartsWith(rest + 1, "bc") ? SER_KIND_COM485 : SER_KIND_COM;
    case 'u': return StartsWith(rest + 1, "sb") ? SER_KIND_COMUSB : SER_KIND_COM;
    case 'f': return StartsWith(rest + 1, "t") ? SER_KIND_COMUSB : SER_KIND_COM;
    case 'a': return StartsWith(rest + 1, "cm") ? SER_KIND_COMUSB : SER_KIND_COM;
    default: return SER_KIND_COM;
    }
}

constexpr bool IsSeparator(char c)
{
    return c == ':' || c == ',';
}

// A field runs up to its separator, or includes the last character.
constexpr int FieldLength(std::size_t start, std::size_t p, std::size_t n)
{
    return static_cast<int>(p - start + (p == n - 1 ? 1 : 0));
}

constexpr std::size_t NumberChars(int len)
{
    return static_cast<std::size_t>(len) < SERIAL_FIELD_CHARS ? static_cast<std::size_t>(len) : SERIAL_FIELD_CHARS;
}

}  // namespace serial

// The family of a port name, or of a definition that begins with one: by
// the first letter, then fixed prefixes (ESL and RS485 are RS-485 lines,
// and the tty families of TtyKind).
inline int SerialKindOfName(const char* name)
{
    switch (serial::Lower(name[0])) {
    case 'e': return serial::StartsWith(name + 1, "sl") ? SER_KIND_COM485 : SER_KIND_COM;
    case 'r': return serial::StartsWith(name + 1, "s485") ? SER_KIND_COM485 : SER_KIND_COM;
    case 't': return serial::StartsWith(name + 1, "ty") ? serial::TtyKind(name + 3) : SER_KIND_COM;
    default: return SER_KIND_COM;
    }
}

// The one digit in front of a ":" is the port; digits before it belong to
// the name (ttyS12:... is the name ttyS1 and the port 2).
constexpr bool IsPortDigit(const char* def, std::size_t p, std::size_t n)
{
    return numbers::IsDigit(def[p]) && p + 1 < n && def[p + 1] == ':';
}

// Walks a definition of length `n` as a device takes it in: `onName(p)`
// at the port digit at p, which ends the name and starts field 1;
// `onField(number, text, length)` at each field, numbered from 0 (the text
// in front of the first separator when no port digit precedes it). Field 1
// is the port, 2 the speed, 3 the parity, 4 the data bits, 5 the stop bits.
template <class OnName, class OnField>
inline void WalkSerialDef(const char* def, std::size_t n, OnName&& onName, OnField&& onField)
{
    int field = 0;
    std::size_t start = 0;
    for (std::size_t p = 0; p < n; ++p) {
        if (field == 0 && IsPortDigit(def, p, n)) {
            onName(p);
            start = p;
            field = 1;
        }
        if (serial::IsSeparator(def[p]) || p == n - 1) {
            onField(field, def + start, serial::FieldLength(start, p, n));
            ++field;
            start = p + 1;
        }
    }
}

// The name in front of the port digit at `p`, into `name` (room for
// SERIAL_NAME_SIZE); true when it had to be cut.
inline bool CopySerialName(const char* def, std::size_t p, char* name)
{
    const bool cut = p >= SERIAL_NAME_SIZE;
    const std::size_t len = cut ? SERIAL_NAME_SIZE - 1 : p;
    std::memcpy(name, def, len);
    name[len] = '\0';
    return cut;
}

// The port that field 1 gives.
inline int SerialPortOfField(const char* text, int len)
{
    return ReadInt(text, serial::NumberChars(len));
}

// The identifier that a serial device made from `def` carries, in one
// pass: the first port digit gives the family of the whole name and the
// port; a separator or the end before any gives the number in front of it,
// without a family. 0 for a null or empty definition.
inline int SerialDefType(const char* def)
{
    if (!def || !*def)
        return 0;
    for (std::size_t p = 0;; ++p) {
        const char c = def[p];
        const char next = def[p + 1];
        if (numbers::IsDigit(c) && next == ':')
            return AddWrap(SerialKindOfName(def), c - '0');
        if (serial::IsSeparator(c) || next == '\0')
            return ReadInt(def, serial::NumberChars(static_cast<int>(p + (next == '\0' ? 1 : 0))));
    }
}

// Every port is a node under /dev, whatever its number: the name ttyS1 with
// the port 2 is /dev/ttyS12, the default name COM with the port 9600 is
// /dev/COM9600.
inline std::string SerNodePath(const char* name, int port)
{
    char path[64];
    std::snprintf(path, sizeof path, "/dev/%s%d", name, port);
    return path;
}

// The name and port a new serial device holds once it has taken `def` in
// (the defaults for a null or empty one), and whether the name was cut,
// which makes its Open fail.
struct SerialNode {
    char name[SERIAL_NAME_SIZE];
    int port;
    bool cut;

    std::string Path() const { return SerNodePath(name, port); }
};

inline SerialNode SerialNodeOf(const char* def)
{
    SerialNode node{};
    std::memcpy(node.name, SERIAL_DEFAULT_NAME, sizeof SERIAL_DEFAULT_NAME);
    node.port = SERIAL_DEFAULT_PORT;
    if (!def || !*def)
        return node;
    WalkSerialDef(
        def, std::strlen(def), [&](std::size_t p) { node.cut = CopySerialName(def, p, node.name); },
        [&](int field, const char* text, int len) {
            if (field == 1)
                node.port = SerialPortOfField(text, len);
        });
    return node;
}

// The speeds of the line table; any other runs at FALLBACK_LINE_SPEED.
constexpr int LINE_SPEEDS[] = {600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr std::size_t LINE_SPEED_COUNT = sizeof LINE_SPEEDS / sizeof LINE_SPEEDS[0];
constexpr int FALLBACK_LINE_SPEED = 115200;

// The place of `baud` in LINE_SPEEDS, -1 when it has none.
constexpr int LineSpeedIndex(long baud)
{
    for (std::size_t i = 0; i < LINE_SPEED_COUNT; ++i) {
        if (LINE_SPEEDS[i] == baud)
            return static_cast<int>(i);
    }
    return -1;
}

}  // namespace tq

#endif
