#ifndef TQSER_TEST_TERMIOSSPY_H
#define TQSER_TEST_TERMIOSSPY_H

#include <termios.h>

// Records what the process hands to tcsetattr. Pseudo-terminals force CS8
// and clear PARENB on every tcsetattr, so the character size and parity
// enable the module asked for are seen only here.
//
// A test binary that wants it interposes the C library's function itself,
// so that no other binary linking the fixtures gets it by accident:
//   extern "C" int tcsetattr(int fd, int action, const termios* tio) noexcept
//   { return TermiosSpy::PassOn(fd, action, tio); }
namespace TermiosSpy {

// Records the call, then makes it with the C library's tcsetattr.
int PassOn(int fd, int action, const termios* tio);

void Reset();
int Calls();
int LastFd();
termios Last();

}  // namespace TermiosSpy

#endif
