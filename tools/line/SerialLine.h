#ifndef TQSER_TOOL_SERIALLINE_H
#define TQSER_TOOL_SERIALLINE_H

#include <string>
#include <termios.h>

// What only the descriptor of an open serial line (GetHandle) can do.

// The advisory flock that other terminal tools take as well; false when
// another program holds the line.
bool LockLine(int fd);
// TIOCEXCL: any later open of the node fails with EBUSY (root opens past
// it; the flock still tells it apart).
void ExcludeOthers(int fd);
void UnlockLine(int fd);

bool SendBreak(int fd);

// Turns a modem control line (TIOCM_DTR, TIOCM_RTS) over; `*on` is its new
// state. False when the line has no such control (a pseudo-terminal).
bool ToggleModemLine(int fd, int bit, bool* on);

// A line as the tool found it, before anything set it: its settings and
// its DTR and RTS, to be put back when the tool ends.
class CLineAsFound {
public:
    // Reads `fd`; changes nothing. Only the first reading counts.
    void Take(int fd);
    bool Known() const { return m_known; }
    // Once the output left: the settings, then DTR and RTS.
    void PutBack(int fd) const;

private:
    termios m_tio{};
    bool m_known = false;
    int m_modem = 0;
    bool m_modemKnown = false;
};

#endif
