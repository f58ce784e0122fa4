#ifndef TQSER_TOOL_OPTIONS_H
#define TQSER_TOOL_OPTIONS_H

#include <string>
#include <vector>

#include "base/Args.h"

// Every command's options in one place: what its parser takes, and so what
// its --help, the manual page and the completion must name.

// The options of every command that opens a device, after `more`.
std::vector<OptionDef> DeviceOptions(std::vector<OptionDef> more);
// A bridge's own (and a serve line's), beside DeviceOptions.
std::vector<OptionDef> BridgeOptions();
// What `command`'s parser takes; none for a command without options.
std::vector<OptionDef> CommandOptions(const std::string& command);

#endif
