#ifndef TQSER_TOOL_DEVICES_H
#define TQSER_TOOL_DEVICES_H

#include <string>

#include "Identifiers.h"
#include "NetDef.h"

// What the tool can say about a device, from its request type, its
// identifier and its definition, read by the module's own rules.
using tq::ClassOfRequest;
using tq::DeviceClass;
using tq::NetMode;

// The mode of a network definition, by the first character of its host.
NetMode ModeOfDef(const std::string& def);

// "serial", "serial RS-485", "serial USB", "network TCP", ... .
std::string ClassName(int requestType, const std::string& def, int id);

std::string Hex32(int value);

// The node a serial device opens once it has taken `def` in.
std::string SerialNodePath(const std::string& def);

// Why opening a serial node failed with `err`, in the user's words.
std::string OpenProblem(int err);

// The pseudo-terminal slave that a serial definition names by itself (by
// its name, or a path whose last part is no link), else "": its number is
// handed to the next, unrelated pseudo-terminal once it is gone.
std::string PtySlaveNamed(int requestType, const std::string& def, const std::string& path);

// Whoever opens a device and fails says what was tried with this text.
std::string DescribeOpenFailure(int requestType, const std::string& def);

// What the tool writes in front of bytes going to or coming from the device
// that `def` was given to.
std::string DescribeTarget(int requestType, const std::string& def);

#endif
