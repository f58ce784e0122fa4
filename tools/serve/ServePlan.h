#ifndef TQSER_TOOL_SERVEPLAN_H
#define TQSER_TOOL_SERVEPLAN_H

#include <cstddef>
#include <string>
#include <vector>

#include "ISerBase.h"
#include "Module.h"
#include "serve/ServeFile.h"

// What one process of the service serves. The module holds one device per
// identifier (ttyS1 and ttyS11, ttyUSB0 and ttyACM0 share one): a line
// whose device another line of the file has goes to the next group, and
// each group past the first is served by a worker process with a manager
// of its own. Nothing is forked when nothing clashes.
struct Plan {
    std::vector<ServeEntry> entries;  // this group's
    std::vector<ISerBase*> devices;   // theirs, null for a node not there yet
    std::size_t groups = 1;           // of the whole file
    std::size_t total = 0;            // lines of the whole file
    std::vector<std::string> texts;   // of the whole file, for a reload's counts
};

// The file read and its lines grouped by the device the module's manager
// gives them: `plan` holds `group`'s; false and `*error` (FILE:LINE) when
// the file does not parse or two lines name one node or endpoint.
bool ReadPlan(kit::Module& module, const std::string& file, std::size_t group, Plan* plan, std::string* error);

#endif
