/*
 * Puts a device into words for messages, and after a failed open looks for the cause. The request
 * type picks the device class, and the device's note and identifier supply the node path or
 * network endpoint that the text names. DescribeOpenFailure joins these: it names the target, then
 * probes the serial node or the TCP host itself, because the open result alone gives no reason.
 * The probes open descriptors of their own and close them before returning. No state is kept
 * between calls.
 */
#include "Devices.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "ISerBase.h"
#include "../src/SerPath.h"  // the module's own node rule, header-only

namespace {

const int CLASS_MASK = 0xF00000;
const int FAMILY_MASK = 0xFF0000;
const int PROBE_MS = 2000;

// The port of a serial identifier: what is left after its class code.
int SerialPort(int id)
{
    // Only the RS-485 and USB families have their own base; every other identifier is measured
    // from SER_KIND_COM. SER_KIND_COMUSB + 3 gives port 3. The subtraction is done unsigned
    // because signed overflow would be undefined.
    const int family = id & FAMILY_MASK;
    const int kind = (family == SER_KIND_COM485 || family == SER_KIND_COMUSB) ? family : SER_KIND_COM;
    return static_cast<int>(static_cast<unsigned>(id) - static_cast<unsigned>(kind));
}

// Why a node does not open, as far as the tool can find out on its own.
std::string NodeProblem(const std::string& path)
{
    // Checked in order: the node exists, it opens, it is a terminal. Each answer is meaningful
    // only once the earlier checks have passed.
    if (access(path.c_str(), F_OK) != 0)
        return errno == ENOENT ? "no such node" : std::strerror(errno);
    // O_NONBLOCK keeps the open from waiting for carrier, and O_NOCTTY keeps the line from
    // becoming the tool's controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return OpenProblem(errno);
    termios tio;
    const bool tty = tcgetattr(fd, &tio) == 0;
    close(fd);
    // Here the tool could open the node itself, so for a terminal what remains is the
    // configuration step.
    return tty ? "the line cannot be configured" : "not a terminal";
}

// A TCP connection of the tool's own, bounded in time, to tell a refusal
// from a host that does not answer.
std::string TcpProblem(const std::string& host, int port)
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Only a numeric IPv4 address is probed. An empty result means no cause was found, and the
    // caller then leaves out the parentheses.
    if (host.empty() || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        return "";
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    int err = 0;
    // The socket is non-blocking, so a connection under way reports EINPROGRESS. Poll then waits
    // up to PROBE_MS, and SO_ERROR holds the outcome: ECONNREFUSED for a refusal, 0 for success.
    // Silence for 2000 ms, or a failed query, counts as ETIMEDOUT.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        err = errno;
        pollfd pfd = {fd, POLLOUT, 0};
        socklen_t len = sizeof err;
        if (err == EINPROGRESS)
            err = poll(&pfd, 1, PROBE_MS) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err
                                                                                                     : ETIMEDOUT;
    }
    close(fd);
    if (err == ECONNREFUSED)
        return "connection refused";
    if (err == ETIMEDOUT)
        return "no answer: timed out";
    return err != 0 ? std::strerror(err) : "";
}

const char* NetModeName(NetMode mode)
{
    switch (mode) {
    case NetMode::Unicast:
        return "UDP unicast";
    case NetMode::Broadcast:
        return "UDP broadcast";
    default:
        return "TCP client";
    }
}

std::string NetTarget(ISerBase* dev)
{
    std::string host;
    int port = 0;
    // A note that does not parse is quoted whole, so the message still identifies the device.
    if (!NetEndpoint(dev->GetNote(), &host, &port))
        return std::string("network device \"") + dev->GetNote() + "\"";
    const NetMode mode = ModeOfHost(host);
    if (mode == NetMode::Broadcast)
        return "UDP broadcast to 255.255.255.255 port " + std::to_string(port);
    const std::string addr = mode == NetMode::Unicast ? host.substr(1) : host;
    return std::string(mode == NetMode::Unicast ? "UDP" : "TCP") + " " + addr + " port " + std::to_string(port);
}

}  // namespace

DeviceClass ClassOfRequest(int type)
{
    // Type 0 and any class code not listed fall through to serial.
    switch (type & CLASS_MASK) {
    case SER_KIND_NET:
        return DeviceClass::Network;
    case SER_KIND_USB:
        return DeviceClass::Usb;
    case SER_KIND_DIO:
        return DeviceClass::Dio;
    default:
        return DeviceClass::Serial;
    }
}

NetMode ModeOfHost(const std::string& host)
{
    // Only the first character counts, in either case; empty text is TCP.
    const char c = host.empty() ? '\0' : host[0];
    if (c == 'b' || c == 'B')
        return NetMode::Broadcast;
    if (c == 'u' || c == 'U')
        return NetMode::Unicast;
    return NetMode::Tcp;
}

std::string ClassName(int requestType, const std::string& def, int id)
{
    // The identifier matters only for serial devices, where it separates RS-485 and USB from plain
    // lines. A network name depends on the text before the first ':' of the definition.
    switch (ClassOfRequest(requestType)) {
    case DeviceClass::Network:
        return std::string("network ") + NetModeName(ModeOfHost(def.substr(0, def.find(':'))));
    case DeviceClass::Usb:
        return "USB";
    case DeviceClass::Dio:
        return "digital I/O";
    default:
        break;
    }
    switch (id & FAMILY_MASK) {
    case SER_KIND_COM485:
        return "serial RS-485";
    case SER_KIND_COMUSB:
        return "serial USB";
    default:
        return "serial";
    }
}

std::string Hex32(int value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(value));
    return buf;
}

std::string SerialNodePath(const std::string& note, int id)
{
    // The note begins with the name and the port in decimal, as the module
    // joins them; the path comes from the module's own rule.
    const std::string head = note.substr(0, note.find(':'));
    const int port = SerialPort(id);
    const std::string digits = std::to_string(port);
    // The length test comes first, since a head shorter than the digits would make the start
    // position wrap around. With head "ttyS1" and port 1, the digits are cut off and "ttyS" and 1
    // go to SerNodePath.
    const bool joined = head.size() >= digits.size() &&
                        head.compare(head.size() - digits.size(), digits.size(), digits) == 0;
    if (!joined)
        return "/dev/" + head;
    return tq::SerNodePath(head.substr(0, head.size() - digits.size()).c_str(), port);
}

std::string OpenProblem(int err)
{
    // ENXIO and ENODEV can come from a node that exists with no device behind it, so they read the
    // same as a missing one.
    switch (err) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
        return "no such node";
    case EACCES:
    case EPERM:
        return "permission denied: add the user to the node's group (usually dialout) and log in again";
    case EBUSY:
        return "in use by another program";
    default:
        return std::strerror(err);
    }
}

bool NetEndpoint(const std::string& note, std::string* host, int* port)
{
    const std::string prefix = "NET ";
    if (note.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::size_t space = note.find(' ', prefix.size());
    const std::size_t colon = note.rfind(':');
    if (space == std::string::npos || colon == std::string::npos || colon < space)
        return false;
    *host = note.substr(space + 1, colon - space - 1);
    *port = std::atoi(note.c_str() + colon + 1);
    return true;
}

std::string DescribeTarget(int requestType, ISerBase* dev)
{
    switch (ClassOfRequest(requestType)) {
    case DeviceClass::Network:
        return NetTarget(dev);
    case DeviceClass::Dio:
        return "digital I/O device /dev/tqdio";
    case DeviceClass::Usb:
        return "USB device";
    default:
        return "serial device " + SerialNodePath(dev->GetNote(), dev->GetType());
    }
}

std::string DescribeOpenFailure(int requestType, ISerBase* dev, const std::string& def)
{
    // The description uses the device's own note, while the definition is quoted at the end as it
    // was requested. A TCP probe can add up to two seconds; UDP, USB and digital I/O devices get
    // no cause.
    std::string text = "cannot open " + DescribeTarget(requestType, dev);
    std::string why;
    std::string host;
    int port = 0;
    if (ClassOfRequest(requestType) == DeviceClass::Serial)
        why = NodeProblem(SerialNodePath(dev->GetNote(), dev->GetType()));
    else if (ClassOfRequest(requestType) == DeviceClass::Network && NetEndpoint(dev->GetNote(), &host, &port) &&
             ModeOfHost(host) == NetMode::Tcp)
        why = TcpProblem(host, port);
    return text + (why.empty() ? "" : " (" + why + ")") + " for definition '" + def + "'";
}
