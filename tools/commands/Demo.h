#ifndef TQSER_TOOL_DEMO_H
#define TQSER_TOOL_DEMO_H

#include "base/Session.h"

// demo: a serial line and TCP/UDP peers, all local, driven through the module.
int RunDemo(Session& session, const Args& args);

#endif
