/*
 * Puts the module's devices, plain POSIX calls, libserialport and Boost.Asio behind the one Stream
 * interface, so that a caller drives them all alike. The factories at the end just construct; the
 * tty or socket is set up in Open, which must succeed before Write or Read. The contenders that
 * configure a tty here all set 115200 baud, and the TCP ones that create their socket here turn on
 * TCP_NODELAY. They differ in how they wait: the raw ones poll once, libserialport has a time-out
 * per call, and Asio blocks until the whole buffer is done.
 */
#include "Contenders.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>
#include <libserialport.h>

#include "hooks.h"

namespace bench {

namespace asio = boost::asio;

namespace {

// Reads errno, so it must be called straight after the failed call, before another one can change
// it.
std::string Errno(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Readiness for reading within `ms`: > 0 ready.
int PollIn(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms);
}

// Borrows the device and never frees it, so the device must outlive the stream. Open and Close
// accept a null device; Write and Read use the pointer unchecked and rely on a successful Open.
class ModuleDevice : public Stream {
public:
    ModuleDevice(ISerBase* device, std::string def, int timeout)
        : m_dev(device), m_def(std::move(def)), m_timeout(timeout) {}
    bool Open(std::string* why) override
    {
        if (!m_dev) {
            *why = "GetSer gave no device";
            return false;
        }
        if (m_dev->Open(m_def.c_str()) != 1) {
            *why = "Open(\"" + m_def + "\") returned 0";
            return false;
        }
        return true;
    }
    void Close() override
    {
        if (m_dev)
            m_dev->Close();
    }
    long Write(const unsigned char* data, std::size_t len) override
    {
        // The module takes an int length, so len must fit in one.
        return m_dev->Write(data, static_cast<int>(len));
    }
    long Read(unsigned char* buf, std::size_t len) override
    {
        return m_dev->Read(buf, static_cast<int>(len), m_timeout);
    }

private:
    ISerBase* m_dev;
    std::string m_def;
    int m_timeout;
};

// Shared I/O for contenders that own a plain descriptor. A derived Open fills m_fd; if a later
// step of that Open fails, the descriptor stays in m_fd until Close or the destructor releases it.
class RawFd : public Stream {
public:
    long Write(const unsigned char* data, std::size_t len) override
    {
        return static_cast<long>(write(m_fd, data, len));
    }
    long Read(unsigned char* buf, std::size_t len) override
    {
        // Waiting is left to poll, so a quiet line costs at most m_waitMs. The single read then
        // returns what is there, possibly less than len.
        const int ready = PollIn(m_fd, m_waitMs);
        if (ready <= 0)
            return 0;
        return static_cast<long>(read(m_fd, buf, len));
    }
    void Close() override
    {
        if (m_fd >= 0)
            close(m_fd);
        // Makes a second Close harmless: the destructor calls it again after an explicit Close,
        // and by then the old number could belong to another descriptor.
        m_fd = -1;
    }
    ~RawFd() override { Close(); }

protected:
    int m_fd = -1;
    int m_waitMs = 100;
};

class RawTtyStream : public RawFd {
public:
    explicit RawTtyStream(std::string path) : m_path(std::move(path)) {}
    bool Open(std::string* why) override
    {
        // O_NOCTTY keeps the tty from becoming the process's controlling terminal, and O_CLOEXEC
        // keeps it out of programs started later.
        m_fd = open(m_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_fd < 0) {
            *why = Errno("open");
            return false;
        }
        termios tio;
        // The current settings are read first because the lines below change just part of the
        // structure.
        if (tcgetattr(m_fd, &tio) != 0) {
            *why = Errno("tcgetattr");
            return false;
        }
        cfmakeraw(&tio);
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        // CLOCAL ignores the modem status lines, and CREAD enables the receiver.
        tio.c_cflag |= CLOCAL | CREAD;
        // With VMIN and VTIME both 0, read returns at once with whatever is queued, which leaves
        // the waiting to poll in Read.
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (tcsetattr(m_fd, TCSANOW, &tio) != 0) {
            *why = Errno("tcsetattr");
            return false;
        }
        return true;
    }

private:
    std::string m_path;
};

class RawSocketStream : public RawFd {
public:
    RawSocketStream(int port, bool datagram, bool addressed)
        : m_port(port), m_datagram(datagram), m_addressed(addressed)
    {
        m_waitMs = 1000;
    }
    bool Open(std::string* why) override
    {
        m_fd = socket(AF_INET, (m_datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            *why = Errno("socket");
            return false;
        }
        if (!m_datagram) {
            const int on = 1;
            // Without this, a small write could be held back until earlier data is acknowledged,
            // and the delay would show up in the timing.
            setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        sockaddr_in& a = m_peer;
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(m_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On a datagram socket connect sends nothing; it fixes the default peer that send uses.
        // m_peer is filled in beforehand and kept, because an addressed Write passes it to sendto.
        if (connect(m_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            *why = Errno("connect");
            return false;
        }
        return true;
    }
    long Write(const unsigned char* data, std::size_t len) override
    {
        // Both branches reach the same peer; sendto hands the address to the kernel on every call.
        // MSG_NOSIGNAL turns a broken connection into -1 instead of a SIGPIPE that could end the
        // process.
        if (m_addressed)
            return static_cast<long>(sendto(m_fd, data, len, MSG_NOSIGNAL,
                                            reinterpret_cast<const sockaddr*>(&m_peer), sizeof m_peer));
        return static_cast<long>(send(m_fd, data, len, MSG_NOSIGNAL));
    }
    long Read(unsigned char* buf, std::size_t len) override
    {
        if (PollIn(m_fd, m_waitMs) <= 0)
            return 0;
        return static_cast<long>(recv(m_fd, buf, len, 0));
    }

private:
    int m_port;
    bool m_datagram;
    bool m_addressed;
    sockaddr_in m_peer{};
};

// The port handle outlives Close: the first Open looks it up, later ones reuse it, and the
// destructor frees it. m_open tracks separately whether the port is open.
class SerialPortStream : public Stream {
public:
    explicit SerialPortStream(std::string path) : m_path(std::move(path)) {}
    ~SerialPortStream() override
    {
        // The port has to be closed while its handle still exists, so this comes before
        // sp_free_port.
        Close();
        if (m_port)
            sp_free_port(m_port);
    }
    bool Open(std::string* why) override
    {
        if (!m_port && sp_get_port_by_name(m_path.c_str(), &m_port) != SP_OK) {
            // A null handle makes the next Open look the port up again and leaves the destructor
            // nothing to free.
            m_port = nullptr;
            *why = Failure("sp_get_port_by_name");
            return false;
        }
        // The hook is on just while the port is opened and configured. It is switched off before
        // the result is examined, so neither return path leaves it on.
        bench_tolerate_modem_ioctls(1);
        m_open = sp_open(m_port, SP_MODE_READ_WRITE) == SP_OK;
        // The chain stops at the first failure, so nothing is set on a port that did not open.
        const bool ok = m_open && sp_set_baudrate(m_port, 115200) == SP_OK && sp_set_bits(m_port, 8) == SP_OK
            && sp_set_parity(m_port, SP_PARITY_NONE) == SP_OK && sp_set_stopbits(m_port, 1) == SP_OK
            && sp_set_flowcontrol(m_port, SP_FLOWCONTROL_NONE) == SP_OK;
        bench_tolerate_modem_ioctls(0);
        // The message is fetched before Close, because closing could replace the last error.
        if (!ok) {
            *why = Failure(m_open ? "sp_set_*" : "sp_open");
            Close();
            return false;
        }
        return true;
    }
    void Close() override
    {
        if (m_open)
            sp_close(m_port);
        m_open = false;
    }
    long Write(const unsigned char* data, std::size_t len) override
    {
        // Tries to write all of len for up to 1000 ms; on a time-out the result is the count
        // written so far.
        return sp_blocking_write(m_port, data, len, 1000);
    }
    long Read(unsigned char* buf, std::size_t len) override
    {
        // Waits up to 100 ms for the full len, where the raw tty returns after the first data it
        // finds.
        return sp_blocking_read(m_port, buf, len, 100);
    }

private:
    static std::string Failure(const char* what)
    {
        // The library allocates the message, so it is copied into text before being freed.
        char* msg = sp_last_error_message();
        std::string text = std::string(what) + ": " + (msg ? msg : "failed");
        sp_free_error_message(msg);
        return text;
    }
    std::string m_path;
    sp_port* m_port = nullptr;
    bool m_open = false;
};

// Blocking Boost.Asio I/O: whole buffers, no time-out.
template <typename Socket>
class AsioStream : public Stream {
public:
    void Close() override
    {
        boost::system::error_code ec;
        m_sock.close(ec);
    }
    long Write(const unsigned char* data, std::size_t len) override
    {
        boost::system::error_code ec;
        // Repeats partial writes until the whole buffer is out. On an error the partial count is
        // dropped and -1 returned.
        const std::size_t n = asio::write(m_sock, asio::buffer(data, len), ec);
        return ec ? -1 : static_cast<long>(n);
    }
    long Read(unsigned char* buf, std::size_t len) override
    {
        boost::system::error_code ec;
        // Returns once all len bytes have come or an error occurs, and end of stream counts as an
        // error. Asking for more than the peer will send blocks here.
        const std::size_t n = asio::read(m_sock, asio::buffer(buf, len), ec);
        return ec ? -1 : static_cast<long>(n);
    }

protected:
    // Must be declared before m_sock, which is built from it and has to be destroyed first. The
    // calls here are synchronous, so its run() is not needed.
    asio::io_context m_io;
    Socket m_sock{m_io};
};

class AsioTtyStream : public AsioStream<asio::serial_port> {
public:
    explicit AsioTtyStream(std::string path) : m_path(std::move(path)) {}
    bool Open(std::string* why) override
    {
        boost::system::error_code ec;
        // Asio refuses to open a port that is already open, so Close must come between two Opens.
        // Each option below is set only while ec is clear, which keeps the first error for the
        // message.
        m_sock.open(m_path, ec);
        using sp = asio::serial_port_base;
        if (!ec)
            m_sock.set_option(sp::baud_rate(115200), ec);
        if (!ec)
            m_sock.set_option(sp::character_size(8), ec);
        if (!ec)
            m_sock.set_option(sp::parity(sp::parity::none), ec);
        if (!ec)
            m_sock.set_option(sp::stop_bits(sp::stop_bits::one), ec);
        if (!ec)
            m_sock.set_option(sp::flow_control(sp::flow_control::none), ec);
        if (ec) {
            *why = "serial_port: " + ec.message();
            return false;
        }
        return true;
    }

private:
    std::string m_path;
};

class AsioTcpStream : public AsioStream<asio::ip::tcp::socket> {
public:
    explicit AsioTcpStream(int port) : m_port(port) {}
    bool Open(std::string* why) override
    {
        boost::system::error_code ec;
        const asio::ip::tcp::endpoint peer(asio::ip::address_v4::loopback(), static_cast<unsigned short>(m_port));
        // connect opens the socket itself when it is closed, so Open works again after Close.
        m_sock.connect(peer, ec);
        if (!ec)
            m_sock.set_option(asio::ip::tcp::no_delay(true), ec);
        if (ec) {
            *why = "tcp::socket: " + ec.message();
            return false;
        }
        return true;
    }

private:
    int m_port;
};

}  // namespace

std::unique_ptr<Stream> ModuleStream(ISerBase* device, const std::string& def, int readTimeout)
{
    return std::unique_ptr<Stream>(new ModuleDevice(device, def, readTimeout));
}

std::unique_ptr<Stream> RawTty(const std::string& path)
{
    return std::unique_ptr<Stream>(new RawTtyStream(path));
}

std::unique_ptr<Stream> SerialPortTty(const std::string& path)
{
    return std::unique_ptr<Stream>(new SerialPortStream(path));
}

std::unique_ptr<Stream> AsioTty(const std::string& path)
{
    return std::unique_ptr<Stream>(new AsioTtyStream(path));
}

// addressed changes Write alone; the socket is connected in either case.
std::unique_ptr<Stream> RawSocket(int port, bool datagram, bool addressed)
{
    return std::unique_ptr<Stream>(new RawSocketStream(port, datagram, addressed));
}

std::unique_ptr<Stream> AsioTcp(int port)
{
    return std::unique_ptr<Stream>(new AsioTcpStream(port));
}

}  // namespace bench
