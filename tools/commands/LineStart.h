#ifndef TQSER_TOOL_LINESTART_H
#define TQSER_TOOL_LINESTART_H

#include <memory>

#include "base/Session.h"
#include "line/Definition.h"
#include "line/OpenedDevice.h"
#include "loop/Streams.h"

// cat's and term's start once their own options are read: the log when
// asked (before the line, which a log that cannot be opened would leave
// set up for nothing), then the line. Null when either failed, said on
// standard error.
std::unique_ptr<OpenedDevice> OpenLogThenLine(const char* command, Session& session, const DeviceArgs& opt,
                                              LogFile& log);

#endif
