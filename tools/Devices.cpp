#include "Devices.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "ISerBase.h"

namespace {

const int CLASS_MASK = 0xF00000;
const int FAMILY_MASK = 0xFF0000;
const int MAX_SHORT_PORT = 9;  // ports above this give the module's "\\.\" path form

// The port of a serial identifier: what is left after its class code.
int SerialPort(int id)
{
    const int family = id & FAMILY_MASK;
    const int kind = (family == SER_KIND_COM485 || family == SER_KIND_COMUSB) ? family : SER_KIND_COM;
    return static_cast<int>(static_cast<unsigned>(id) - static_cast<unsigned>(kind));
}

// Why a node does not open, as far as the tool can find out on its own.
std::string NodeProblem(const std::string& path)
{
    if (access(path.c_str(), F_OK) != 0)
        return std::strerror(errno);
    if (access(path.c_str(), R_OK | W_OK) != 0)
        return std::strerror(errno);
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    termios tio;
    const bool tty = tcgetattr(fd, &tio) == 0;
    close(fd);
    return tty ? "the line cannot be configured" : "not a terminal";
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
    const char c = host.empty() ? '\0' : host[0];
    if (c == 'b' || c == 'B')
        return NetMode::Broadcast;
    if (c == 'u' || c == 'U')
        return NetMode::Unicast;
    return NetMode::Tcp;
}

std::string ClassName(int requestType, const std::string& def, int id)
{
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
    const std::string node = note.substr(0, note.find(':'));
    return (SerialPort(id) <= MAX_SHORT_PORT ? "/dev/" : "\\\\.\\") + node;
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
    std::string text = "cannot open " + DescribeTarget(requestType, dev);
    if (ClassOfRequest(requestType) == DeviceClass::Serial) {
        const std::string path = SerialNodePath(dev->GetNote(), dev->GetType());
        text += " (" + NodeProblem(path) + ")";
    }
    return text + " for definition '" + def + "'";
}
