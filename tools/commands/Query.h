#ifndef TQSER_TOOL_QUERY_H
#define TQSER_TOOL_QUERY_H

#include "base/Session.h"

// info and id: what the module says about itself and about definitions,
// without opening anything.
int RunInfo(Session& session, const Args& args);
int RunId(Session& session, const Args& args);

#endif
