/*
 * Sends one-line requests to the peer over ttyS1 and turns the answers into values for the tests.
 * Ask opens the port for each request and closes it again, so no descriptor outlives a call. The
 * functions that parse an answer treat an empty one as a failure.
 */
#include "Board.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "Stopwatch.h"

namespace board {

std::string Ask(const std::string& request, int timeoutMs)
{
    const int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return "";
    termios tio {};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    // The speed that tells the control line's settings from ttyS0's in
    // the emulator's trace (peer.py).
    cfsetspeed(&tio, B38400);
    tcsetattr(fd, TCSANOW, &tio);
    // Drops a late answer to an earlier request, which would otherwise be taken for this one's.
    tcflush(fd, TCIOFLUSH);
    const std::string line = request + "\n";
    std::string answer;
    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        Stopwatch sw;
        while (sw.Ms() < timeoutMs && answer.find('\n') == std::string::npos) {
            pollfd pfd {fd, POLLIN, 0};
            // Slices of 100 ms bring the loop back to its time check.
            if (poll(&pfd, 1, 100) <= 0)
                continue;
            char buf[128];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            answer.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    const std::size_t end = answer.find('\n');
    // An answer cut off before its line feed counts as none.
    return end == std::string::npos ? "" : answer.substr(0, end);
}

bool WaitNode(const std::string& path, bool present, int timeoutMs)
{
    Stopwatch sw;
    for (;;) {
        struct stat st {};
        if ((stat(path.c_str(), &st) == 0) == present)
            return true;
        // Checked after the node, so a time-out of 0 still looks once.
        if (sw.Ms() > timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool Registers(Settings& uart, Settings& usb, int& usbFlow)
{
    std::istringstream in(Ask("registers"));
    std::string word, uartWord, usbWord;
    in >> word >> uartWord >> uart.baud >> uart.parity >> uart.bits >> uart.stop >> usbWord;
    if (!in || word != "registers" || uartWord != "uart" || usbWord != "usb")
        return false;
    usb = Settings {};
    std::string baud;
    in >> baud;
    // With "registers uart 9600 N 8 1 usb - - - - 0" the three words after the first dash are
    // skipped, usb keeps its defaults and usbFlow becomes 0.
    if (baud != "-") {
        usb.baud = std::stoi(baud);
        in >> usb.parity >> usb.bits >> usb.stop;
    } else {
        in >> word >> word >> word;
    }
    in >> usbFlow;
    return static_cast<bool>(in);
}

int LineControl()
{
    std::istringstream in(Ask("line-control"));
    std::string word, value;
    in >> word >> value;
    if (!in || word != "lcr")
        return -1;
    // Read as hexadecimal: "lcr 1b" gives 27.
    return static_cast<int>(std::stoul(value, nullptr, 16));
}

void EnsureConverter()
{
    struct stat st {};
    if (stat("/dev/ttyUSB0", &st) != 0 && Ask("plug") == "plugged")
        WaitNode("/dev/ttyUSB0", true, 10000);
}

}  // namespace board
