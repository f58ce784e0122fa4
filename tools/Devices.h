#ifndef TQSER_TOOL_DEVICES_H
#define TQSER_TOOL_DEVICES_H

#include <string>

class ISerBase;

// What the tool can say about a device, from its request type, its
// identifier and its note: the interface offers nothing more.
enum class DeviceClass { Serial, Network, Dio, Usb };
enum class NetMode { Tcp, Unicast, Broadcast };

// The class the manager creates for a request type (its bits 0xF00000).
DeviceClass ClassOfRequest(int type);

// The mode of a network host text, by its first character.
NetMode ModeOfHost(const std::string& host);

// "serial", "serial RS-485", "serial USB", "network TCP", ... .
std::string ClassName(int requestType, const std::string& def, int id);

std::string Hex32(int value);

// The node a serial device opens: its name from its note, its port from its
// identifier, joined by the module's own rule.
std::string SerialNodePath(const std::string& note, int id);

// Why opening a serial node failed with `err`, in the user's words.
std::string OpenProblem(int err);

// Host text and socket port of a network device, from its note
// "NET <port> <host>:<port>".
bool NetEndpoint(const std::string& note, std::string* host, int* port);

// Whoever opens a device and fails says what was tried with this text.
std::string DescribeOpenFailure(int requestType, ISerBase* dev, const std::string& def);

// What the tool writes in front of bytes going to or coming from a device.
std::string DescribeTarget(int requestType, ISerBase* dev);

#endif
