#ifndef TQSER_TOOL_TERMKEYS_H
#define TQSER_TOOL_TERMKEYS_H

#include <cstdint>
#include <string>
#include <vector>

#include "line/LineTermios.h"

// What term's keys after the escape key need beside the terminal: the
// list of them, the steps through the settings, the transfer programs.

extern const char TERM_KEYS[];
const unsigned char ESCAPE_KEY = 0x14;  // Ctrl-T
// How long p holds DTR off: long enough for a board's reset circuit.
const int PULSE_MS = 250;

constexpr unsigned char Ctrl(char letter)
{
    return static_cast<unsigned char>(letter & 0x1F);
}

// The next speed of the usual ones up or down from `now` (`now` at the end).
std::uint32_t NextSpeed(std::uint32_t now, bool up);
// N, E, O, M, S and round again.
char NextParity(char now);
LineFlow NextFlow(LineFlow now);
// "sz -vv" and a file name as the words of a program run without a shell:
// a name typed at the prompt is one argument, whatever it holds.
std::vector<std::string> Words(const std::string& command);
// Runs `words` with the line as its standard input and output and the
// terminal as its standard error, and waits for it: the loop reads nothing
// of the line meanwhile. The line blocks for the program, as it expects.
// What to tell the user.
std::string RunTransfer(std::vector<std::string> words, int lineFd);

#endif
