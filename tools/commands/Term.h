#ifndef TQSER_TOOL_TERM_H
#define TQSER_TOOL_TERM_H

#include "base/Session.h"

// term: an interactive terminal on the controlling terminal.
int RunTerm(Session& session, const Args& args);

#endif
