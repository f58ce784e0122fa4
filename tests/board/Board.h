#ifndef TQSER_TEST_BOARD_H
#define TQSER_TEST_BOARD_H

#include <string>

// The board's lines: ttyS0 and the converter ttyUSB0 are echoed by their
// peers on the build machine; ttyS1 is the control line to the peer that
// pulls the converter out and puts it back.
namespace board {

// Sends one request on the control line and returns the answer line
// ("unplugged", "plugged", "error ..."), or "" when none came in time.
std::string Ask(const std::string& request, int timeoutMs = 15000);

// Waits until the node exists (or, with present false, is gone).
bool WaitNode(const std::string& path, bool present, int timeoutMs);

// Puts the converter back if a test left it out.
void EnsureConverter();

}  // namespace board

#endif
