#ifndef TQSER_TEST_FAKEDIO_H
#define TQSER_TEST_FAKEDIO_H

#include <string>
#include <vector>

// A simulated digital I/O driver, linked only into the binaries that test
// the digital I/O device. A test binary that uses it interposes the
// C library's open, lseek, read, ioctl and close: calls on /dev/tqdio reach
// this driver, every other path goes on to the C library.
namespace fakedio {

struct Call {
    enum Kind { Open, Seek, Read, Ioctl, Close } kind;
    long a;  // open: flags; seek: offset; read: size; ioctl: request
    long b;  // seek: whence; ioctl: argument
};

// Puts the driver back: present, reads succeed, empty input, no calls.
void Reset();
// The node is missing: open fails with ENOENT.
void SetPresent(bool present);
// Reads fail with EIO.
void SetReadFails(bool fails);
// Positioning fails with EINVAL.
void SetSeekFails(bool fails);
// Level requests are refused with EINVAL.
void SetIoctlFails(bool fails);
// The bytes served from the input offset on.
void SetInput(const std::string& bytes, long offset);
std::vector<Call> Calls();
int OpenCount();

}  // namespace fakedio

#endif
