/*
 * Turns a device's request type, identifier and definition into the words the tool shows: its
 * class, its target and the reason it did not open. DescribeOpenFailure joins the pieces: it takes
 * DescribeTarget's text and, for a serial or TCP device, adds what a new probe finds, so the
 * reason comes from a second attempt and not from the one that failed. Definitions are parsed by
 * the tq functions, which keeps the texts in step with the module's rules. No state is kept
 * between calls.
 */
#include "line/Devices.h"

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

#include "SerialDef.h"
#include "base/FileType.h"
#include "base/Resolve.h"

namespace {

// The longest wait for a TCP probe to settle, and so about the longest that a failure message is
// held up by it.
const int PROBE_MS = 2000;

// Why a node does not open, as far as the tool can find out on its own.
std::string NodeProblem(const std::string& path)
{
    // Asked before the open so that a missing node is told apart without touching a device.
    if (access(path.c_str(), F_OK) != 0)
        return errno == ENOENT ? "no such node" : std::strerror(errno);
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the node from
    // becoming the tool's controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return OpenProblem(errno);
    termios tio;
    // A node that opens here and is a terminal leaves only its settings to blame; one that refuses
    // tcgetattr is some other kind of file.
    const bool tty = tcgetattr(fd, &tio) == 0;
    close(fd);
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
    // Only a numeric IPv4 address is probed. A host name yields no reason, which also avoids a
    // lookup that PROBE_MS would not bound.
    if (host.empty() || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        return "";
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    int err = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        err = errno;
        pollfd pfd = {fd, POLLOUT, 0};
        socklen_t len = sizeof err;
        // A non-blocking connect usually reports EINPROGRESS. POLLOUT then marks its end and
        // SO_ERROR holds the outcome, 0 for a connection that stands. An error that connect gave
        // at once is kept as it is.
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

std::string NetTarget(const tq::NetEndpoint& end)
{
    const NetMode mode = end.Mode();
    if (mode == NetMode::Broadcast)
        return "UDP broadcast to 255.255.255.255 port " + std::to_string(end.port);
    // The first character of a unicast host selects the mode and is no part of the address, so it
    // is cut off before the host is shown.
    const std::string addr = mode == NetMode::Unicast ? end.host.substr(1) : end.host;
    return std::string(mode == NetMode::Unicast ? "UDP" : "TCP") + " " + HostShown(addr) + " port " +
           std::to_string(end.port);
}

// A definition without a port digit in front of a ':' names no node: the
// device opens one made of the module's default name, which the user
// never wrote.
bool NamesSerialNode(const std::string& def)
{
    // Only the walk's first callback matters here: one call of it means that a node is named. The
    // second callback has to be passed but does nothing.
    bool named = false;
    tq::WalkSerialDef(def.c_str(), def.size(), [&](std::size_t) { named = true; }, [](int, const char*, int) {});
    return named;
}

}  // namespace

NetMode ModeOfDef(const std::string& def)
{
    return tq::NetEndpointOf(def.c_str()).Mode();
}

std::string ClassName(int requestType, const std::string& def, int id)
{
    switch (ClassOfRequest(requestType)) {
    case DeviceClass::Network:
        return std::string("network ") + NetModeName(ModeOfDef(def));
    case DeviceClass::Usb:
        return "USB";
    case DeviceClass::Dio:
        return "digital I/O";
    default:
        break;
    }
    // Reached for a request type that is not network, USB or digital I/O; only here does the
    // identifier decide the wording.
    switch (tq::SerialKindOf(id)) {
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
    // The cast prints a negative value as its 32-bit pattern, so -1 gives 0xFFFFFFFF. The text
    // takes 10 characters and its terminator.
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(value));
    return buf;
}

std::string SerialNodePath(const std::string& def)
{
    return tq::SerialNodeOf(def.c_str()).Path();
}

std::string OpenProblem(int err)
{
    switch (err) {
    case ENOENT:
    // ENXIO and ENODEV come from a node that exists with no device behind it, which for the user
    // amounts to the same as a missing one.
    case ENXIO:
    case ENODEV:
        return "no such node";
    case EACCES:
        return "permission denied: add the user to the node's group (usually dialout) and log in again";
    // The node's mode does not give EPERM; a device policy does, such as
    // the service unit's (DeviceAllow= in tqser.service).
    case EPERM:
        return "operation not permitted: the device policy of the service or container this runs in keeps the "
               "node out (as DeviceAllow= of tqser.service)";
    case EBUSY:
        return "in use by another program";
    default:
        return std::strerror(err);
    }
}

std::string PtySlaveNamed(int requestType, const std::string& def, const std::string& path)
{
    if (ClassOfRequest(requestType) != DeviceClass::Serial || (!path.empty() && S_ISLNK(LinkMode(path.c_str()))))
        return "";
    std::string node = SerialNodePath(def);
    if (!path.empty()) {
        // Links in the directories of the path are resolved too. A path that does not resolve is
        // compared as written, and free() accepts the null pointer of that case.
        char* real = realpath(path.c_str(), nullptr);
        node = real != nullptr ? real : path;
        std::free(real);
    }
    const std::string pts = "/dev/pts/";
    // Nine characters are compared: "/dev/pts/3" is returned whole, while "/dev/ttyS0" gives "". A
    // shorter node simply compares unequal.
    return node.compare(0, pts.size(), pts) == 0 ? node : "";
}

std::string DescribeTarget(int requestType, const std::string& def)
{
    switch (ClassOfRequest(requestType)) {
    case DeviceClass::Network:
        return NetTarget(tq::NetEndpointOf(def.c_str()));
    case DeviceClass::Dio:
        return std::string("digital I/O device ") + tq::DIO_NODE;
    case DeviceClass::Usb:
        return "USB device";
    default:
        return NamesSerialNode(def) ? "serial device " + SerialNodePath(def) : "serial device '" + def + "'";
    }
}

std::string DescribeOpenFailure(int requestType, const std::string& def)
{
    std::string text = "cannot open " + DescribeTarget(requestType, def);
    std::string why;
    const tq::NetEndpoint end = tq::NetEndpointOf(def.c_str());
    // Checked before any probe, because SerialNodePath would give the module's default node and
    // the reason would be about a device the user never named.
    if (ClassOfRequest(requestType) == DeviceClass::Serial && !NamesSerialNode(def))
        return text + ": it names no node (NAME and its port digit before ':', as ttyUSB0:115200)";
    if (ClassOfRequest(requestType) == DeviceClass::Serial)
        why = NodeProblem(SerialNodePath(def));
    else if (ClassOfRequest(requestType) == DeviceClass::Network && end.Mode() == NetMode::Tcp)
        why = TcpProblem(end.host, end.port);
    // UDP, USB and digital I/O devices have no probe; their text goes without the bracketed
    // reason.
    return text + (why.empty() ? "" : " (" + why + ")") + " for definition '" + def + "'";
}
