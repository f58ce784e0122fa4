#ifndef TQSER_TOOL_QUERY_H
#define TQSER_TOOL_QUERY_H

#include "Session.h"

// info, id and ports: what the module says about itself and about
// definitions, without opening anything.
int RunInfo(Session& session, const Args& args);
int RunId(Session& session, const Args& args);
int RunPorts(Session& session, const Args& args);

#endif
