#ifndef TQSER_TOOL_CAT_H
#define TQSER_TOOL_CAT_H

#include "base/Session.h"

// cat: standard input to a device, the device to standard output.
int RunCat(Session& session, const Args& args);

#endif
