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

// Line settings as the emulated hardware runs them: speed, parity letter
// (N, O, E), data bits, stop bits.
struct Settings {
    int baud = 0;
    char parity = '?';
    int bits = 0;
    int stop = 0;
};

// What the UART behind ttyS0 and the converter run now, read by the peer
// from the emulator's trace of the divisor and line-control registers and
// of the converter's requests; usbFlow is the converter's flow control
// (0 none, 1 RTS/CTS). False when the peer gave no such answer.
bool Registers(Settings& uart, Settings& usb, int& usbFlow);

// The line-control register of the UART behind ttyS0 as the driver left it
// (data bits, stop bits, parity with its stick bit for mark and space),
// read by the peer through the emulator; -1 when it gave none.
int LineControl();

// Waits until the node exists (or, with present false, is gone).
bool WaitNode(const std::string& path, bool present, int timeoutMs);

// Puts the converter back if a test left it out.
void EnsureConverter();

}  // namespace board

#endif
