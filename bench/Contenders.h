#ifndef TQSER_BENCH_CONTENDERS_H
#define TQSER_BENCH_CONTENDERS_H

#include <cstddef>
#include <memory>
#include <string>

#include "ISerManager.h"

namespace bench {

// One way of moving bytes over a line; opened before and closed after each
// turn, outside the timing.
class Stream {
public:
    virtual ~Stream() = default;
    virtual bool Open(std::string* why) = 0;
    virtual void Close() = 0;
    // Bytes written (possibly fewer than asked) or -1.
    virtual long Write(const unsigned char* data, std::size_t len) = 0;
    // Bytes read; 0 when nothing came within the contender's own wait; -1.
    virtual long Read(unsigned char* buf, std::size_t len) = 0;
};

// A device of the module; `readTimeout` is the Read argument.
std::unique_ptr<Stream> ModuleStream(ISerBase* device, const std::string& def, int readTimeout);

// write; poll of at most 100 ms and one read.
std::unique_ptr<Stream> RawTty(const std::string& path);
// sp_blocking_write / sp_blocking_read.
std::unique_ptr<Stream> SerialPortTty(const std::string& path);
std::unique_ptr<Stream> AsioTty(const std::string& path);

// send; poll and one recv. `datagram`: a connected UDP socket; with
// `addressed`, every send names the peer's address again (sendto).
std::unique_ptr<Stream> RawSocket(int port, bool datagram, bool addressed = false);
std::unique_ptr<Stream> AsioTcp(int port);

}  // namespace bench

#endif
