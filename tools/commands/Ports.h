#ifndef TQSER_TOOL_PORTS_H
#define TQSER_TOOL_PORTS_H

#include "base/Session.h"

// ports: the serial nodes of the machine and what sysfs knows of them.
int RunPorts(Session& session, const Args& args);

#endif
