#ifndef TQSER_TEST_PRIVATEDEVPTS_H
#define TQSER_TEST_PRIVATEDEVPTS_H

#include <string>

// Moves the process into a mount namespace of its own with a new devpts
// instance on /dev/pts (and its ptmx on /dev/ptmx): every pseudo-terminal
// it and its children open is numbered from 0 in that instance, and no
// other program's pseudo-terminal can take a number the test waits for.
// Needs the right to make namespaces (root); false with the reason
// otherwise. Call it while the process has one thread.
bool EnterPrivateDevpts(std::string* why);

#endif
