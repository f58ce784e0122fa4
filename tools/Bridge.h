#ifndef TQSER_TOOL_BRIDGE_H
#define TQSER_TOOL_BRIDGE_H

#include "Session.h"

// bridge: the device served to one TCP client at a time, or to programs
// that open a pseudo-terminal.
int RunBridge(Session& session, const Args& args);

#endif
