#ifndef TQSER_TOOL_SERVE_H
#define TQSER_TOOL_SERVE_H

#include "base/Session.h"

// serve: the bridges of a file, one a line, in one process; SIGHUP reads
// the file again.
int RunServe(Session& session, const Args& args);

#endif
