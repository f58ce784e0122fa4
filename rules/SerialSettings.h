#ifndef TQSER_RULES_SERIALSETTINGS_H
#define TQSER_RULES_SERIALSETTINGS_H

// The line settings of a serial definition: speed, parity letter, data
// bits and stop bits, the fields 2 to 5 of the definition walk (":" and ","
// separate alike). Header-only, the standard library alone: the module
// reads the fields with these functions, and the tool checks a definition
// and sets a line with the same ones.

#include <cstddef>
#include <cstring>

#include "Numbers.h"
#include "SerialDef.h"

namespace tq {

// The codes a serial device holds (as CSerCom's PARITY_* and STOP_BITS_*).
enum : int { SERIAL_PARITY_NONE = 0, SERIAL_PARITY_ODD, SERIAL_PARITY_EVEN, SERIAL_PARITY_MARK, SERIAL_PARITY_SPACE };
enum : int { SERIAL_STOP_1 = 0, SERIAL_STOP_1_5, SERIAL_STOP_2 };

// What a definition's setting fields default to (the stop bits are the
// default's own: 1.5).
constexpr int SERIAL_DEFAULT_SPEED = 9600;
constexpr int SERIAL_DEFAULT_DATA_BITS = 8;

// Every parity, a row each: its letter, the code a device holds, RFC
// 2217's code, and how a UART runs it (a parity bit at all, odd sense, a
// bit stuck at the sense: mark and space).
struct ParityRow {
    char letter;
    const char* name;
    int code;
    unsigned char rfc2217;
    bool enabled;
    bool odd;
    bool stick;
};

constexpr ParityRow PARITIES[] = {
    {'N', "none", SERIAL_PARITY_NONE, 1, false, false, false},
    {'O', "odd", SERIAL_PARITY_ODD, 2, true, true, false},
    {'E', "even", SERIAL_PARITY_EVEN, 3, true, false, false},
    {'M', "mark", SERIAL_PARITY_MARK, 4, true, true, true},
    {'S', "space", SERIAL_PARITY_SPACE, 5, true, false, true},
};

// The row of a letter (either case), a device's code, RFC 2217's code or
// a UART's bits; null for none.
constexpr const ParityRow* ParityOfLetter(char c)
{
    for (const ParityRow& row : PARITIES)
        if (serial::Lower(row.letter) == serial::Lower(c))
            return &row;
    return nullptr;
}
constexpr const ParityRow* ParityOfCode(int code)
{
    for (const ParityRow& row : PARITIES)
        if (row.code == code)
            return &row;
    return nullptr;
}
constexpr const ParityRow* ParityOfRfc2217(unsigned char code)
{
    for (const ParityRow& row : PARITIES)
        if (row.rfc2217 == code)
            return &row;
    return nullptr;
}
// A UART without a parity bit runs none, whatever the other two say.
constexpr const ParityRow& ParityOfBits(bool enabled, bool odd, bool stick)
{
    for (const ParityRow& row : PARITIES)
        if (row.enabled && enabled && row.odd == odd && row.stick == stick)
            return row;
    return PARITIES[0];
}

// The parity a letter names, either case; -1 for any other letter.
constexpr int SerialParityOfLetter(char c)
{
    return ParityOfLetter(c) != nullptr ? ParityOfLetter(c)->code : -1;
}

// The stop bits a field names whole ("1", "1.5", "2"); -1 for another text.
inline int SerialStopBitsOf(const char* text, int len)
{
    const auto is = [&](const char* word) {
        return std::strlen(word) == static_cast<std::size_t>(len) && std::strncmp(text, word, len) == 0;
    };
    return is("1") ? SERIAL_STOP_1 : is("1.5") ? SERIAL_STOP_1_5 : is("2") ? SERIAL_STOP_2 : -1;
}

constexpr bool IsSerialDataBits(int bits)
{
    return bits >= 5 && bits <= 8;
}

// One setting field as written: where its text is, and whether the
// definition has it at all.
struct SerialField {
    const char* text = nullptr;
    int len = 0;
    bool given = false;
};

// The setting fields of a definition, and what a device reads from them:
// a field it cannot read keeps the value before it (the parity, whose
// first letter counts, falls back to none).
struct SerialSettings {
    enum { SPEED, PARITY, DATA_BITS, STOP_BITS, COUNT };
    SerialField field[COUNT];
    // Fields after the stop bits, which nothing reads.
    int extra = 0;

    int speed = SERIAL_DEFAULT_SPEED;
    int parity = SERIAL_PARITY_NONE;
    int dataBits = SERIAL_DEFAULT_DATA_BITS;
    int stopBits = SERIAL_STOP_1_5;

    // Reads definition field `number` (2 speed ... 5 stop bits) into the
    // values, as a device does.
    void Apply(int number, const char* text, int len)
    {
        int value = 0;
        switch (number) {
        case 2:
            if (ScanInt(text, serial::NumberChars(len), &value))
                speed = value;
            break;
        case 3: {
            const int code = len > 0 ? SerialParityOfLetter(text[0]) : -1;
            parity = code < 0 ? SERIAL_PARITY_NONE : code;
            break;
        }
        case 4:
            if (ScanInt(text, serial::NumberChars(len), &value))
                dataBits = value;
            break;
        case 5: {
            const int stop = SerialStopBitsOf(text, len);
            if (stop >= 0)
                stopBits = stop;
            break;
        }
        default:
            break;
        }
    }
};

// The settings of definition `def` (length `n`), on the walk a device takes.
inline SerialSettings SerialSettingsOf(const char* def, std::size_t n)
{
    SerialSettings s;
    if (!def)
        return s;
    WalkSerialDef(
        def, n, [](std::size_t) {},
        [&](int number, const char* text, int len) {
            if (number >= 2 && number < 2 + SerialSettings::COUNT)
                s.field[number - 2] = SerialField{text, len, true};
            else if (number >= 2 + SerialSettings::COUNT)
                ++s.extra;
            s.Apply(number, text, len);
        });
    return s;
}

inline SerialSettings SerialSettingsOf(const char* def)
{
    return SerialSettingsOf(def, def ? std::strlen(def) : 0);
}

// The framing a definition names, as a line is set to run it: the parity
// letter (N, O, E, M, S), the data bits (a size no line has is 8) and the
// stop bits' code. One and a half only when the field reads so: a
// definition without it, or with one that does not read, holds that code
// too, and runs one.
struct SerialFraming {
    char parity = 'N';
    int dataBits = SERIAL_DEFAULT_DATA_BITS;
    int stopBits = SERIAL_STOP_1;
};

inline SerialFraming SerialFramingOf(const SerialSettings& s)
{
    SerialFraming f;
    f.parity = ParityOfCode(s.parity) != nullptr ? ParityOfCode(s.parity)->letter : 'N';
    f.dataBits = IsSerialDataBits(s.dataBits) ? s.dataBits : SERIAL_DEFAULT_DATA_BITS;
    const SerialField& stop = s.field[SerialSettings::STOP_BITS];
    const bool oneAndHalf = stop.given && SerialStopBitsOf(stop.text, stop.len) == SERIAL_STOP_1_5;
    f.stopBits = s.stopBits == SERIAL_STOP_2 ? SERIAL_STOP_2 : oneAndHalf ? SERIAL_STOP_1_5 : SERIAL_STOP_1;
    return f;
}

// Pseudo-terminal slaves (Unix 98 majors 136-143, the old BSD major 3)
// carry bytes without framing: any framing asked is what they run.
constexpr bool IsPseudoTerminalMajor(unsigned int major)
{
    return (major >= 136 && major <= 143) || major == 3;
}

}  // namespace tq

#endif
