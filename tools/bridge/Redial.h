#ifndef TQSER_TOOL_REDIAL_H
#define TQSER_TOOL_REDIAL_H

// The pauses of --connect between attempts: a refused or failed attempt,
// or a connection that ends, waits a pause that starts at 1 s and doubles
// up to 30 s; a connection that lasted 30 s starts them again at 1 s.
constexpr long long FIRST_PAUSE_MS = 1000;
constexpr long long LONGEST_PAUSE_MS = 30000;

// After a pause of `lastMs` (0 for none yet); `lasted`: the connection
// that ended was steady.
constexpr long long NextPauseMs(long long lastMs, bool lasted)
{
    return lasted || lastMs <= 0 ? FIRST_PAUSE_MS : lastMs * 2 < LONGEST_PAUSE_MS ? lastMs * 2 : LONGEST_PAUSE_MS;
}

#endif
