#ifndef TQSER_RULES_SETTINGSFORMS_H
#define TQSER_RULES_SETTINGSFORMS_H

// Line settings as people write them, turned into the definition's own
// form SPEED,PARITY,BITS,STOP, and the fields that options set on top.
// The module's grammar stays what it is; this is the tool's reading.

#include <cctype>
#include <string>

#include "SerialSettings.h"

namespace tq {

// The fields one option each may set; empty for one not given.
struct SettingsFields {
    std::string speed, parity, bits, stop;
    bool Any() const { return !speed.empty() || !parity.empty() || !bits.empty() || !stop.empty(); }
};

namespace forms {

inline bool Digits(const std::string& s, std::size_t from, std::size_t to)
{
    if (from >= to || to > s.size())
        return false;
    for (std::size_t i = from; i < to; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// "8N1", "7E2", "8N1.5": bits, parity letter, stop bits.
inline bool ReadFraming(const std::string& s, SettingsFields* f)
{
    if (s.size() < 3 || !IsSerialDataBits(s[0] - '0') || SerialParityOfLetter(s[1]) < 0)
        return false;
    const std::string stop = s.substr(2);
    if (SerialStopBitsOf(stop.c_str(), static_cast<int>(stop.size())) < 0)
        return false;
    f->bits = s.substr(0, 1);
    f->parity = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(s[1]))));
    f->stop = stop;
    return true;
}

// The fields of the definition's form: ':' or ',' between them.
inline SettingsFields ReadFields(const std::string& s)
{
    SettingsFields f;
    std::string* field[] = {&f.speed, &f.parity, &f.bits, &f.stop};
    std::size_t n = 0;
    for (const char c : s) {
        if (c == ':' || c == ',') {
            ++n;
            continue;
        }
        if (n < 4)
            *field[n] += c;
    }
    return f;
}

}  // namespace forms

// Reads the compact forms "115200n81" (speed, parity, bits, stop),
// "8N1" (bits, parity, stop), "115200 8N1" and "115200,8N1"; false for any
// other text.
inline bool ReadCompactSettings(const std::string& text, SettingsFields* out)
{
    SettingsFields f;
    std::size_t speedEnd = 0;
    while (speedEnd < text.size() && std::isdigit(static_cast<unsigned char>(text[speedEnd])))
        ++speedEnd;
    std::size_t framing = speedEnd;
    while (framing < text.size() && (text[framing] == ' ' || text[framing] == ',' || text[framing] == ':'))
        ++framing;
    // "115200n81": the speed runs up to the parity letter, the data bits
    // follow it.
    if (speedEnd > 0 && framing == speedEnd && speedEnd + 3 <= text.size() &&
        SerialParityOfLetter(text[speedEnd]) >= 0) {
        const std::string rest = text.substr(speedEnd + 1);
        if (forms::ReadFraming(rest.substr(0, 1) + text[speedEnd] + rest.substr(1), &f)) {
            f.speed = text.substr(0, speedEnd);
            return *out = f, true;
        }
    }
    if (framing > speedEnd && forms::ReadFraming(text.substr(framing), &f)) {
        f.speed = text.substr(0, speedEnd);
        return speedEnd > 0 && (*out = f, true);
    }
    // "8N1" alone: a single digit is the bits, not a speed.
    if (speedEnd <= 1 && forms::ReadFraming(text, &f))
        return *out = f, true;
    return false;
}

// `settings` (any form above, or the definition's own) with the fields of
// `over` on top, in the definition's form. Text that is neither compact
// nor changed by `over` is returned as given, so that the definition's
// check speaks of what the user wrote. Every field is written once one is
// composed: a field left out takes 9600, N, 8 or 1.
inline std::string ComposeSettings(const std::string& settings, const SettingsFields& over)
{
    SettingsFields f;
    const bool compact = ReadCompactSettings(settings, &f);
    if (!compact && !over.Any())
        return settings;
    if (!compact)
        f = forms::ReadFields(settings);
    const auto pick = [](const std::string& given, const std::string& had, const char* fallback) {
        return !given.empty() ? given : !had.empty() ? had : std::string(fallback);
    };
    return pick(over.speed, f.speed, "9600") + "," + pick(over.parity, f.parity, "N") + "," +
           pick(over.bits, f.bits, "8") + "," + pick(over.stop, f.stop, "1");
}

// The parity letter an option names: a letter or a word (none, odd, even,
// mark, space), either case; "" for another text.
inline std::string ParityOptionLetter(const std::string& text)
{
    std::string lower;
    for (const char c : text)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const ParityRow& row : PARITIES)
        if (lower == row.name || (lower.size() == 1 && lower[0] == row.name[0]))
            return std::string(1, row.letter);
    return "";
}

}  // namespace tq

#endif
