#ifndef TQSER_TOOL_BRIDGEWEB_H
#define TQSER_TOOL_BRIDGEWEB_H

#include <string>

#include "base/Args.h"
#include "base/Report.h"
#include "line/DeviceLine.h"
#include "loop/Pump.h"

class CBridgeEnds;
struct BridgePlan;

// The web side of `bridge --http`, given from above: the bridge knows no
// HTTP. Started before the line opens, then told of the line and stepped
// with the bridge's side.
class IBridgeWeb {
public:
    virtual ~IBridgeWeb() = default;
    // From the command's options: EXIT_OK, or the status and `*error`.
    virtual int Start(const ParsedArgs& parsed, const BridgePlan& plan, const CLabel& label, std::string* error) = 0;
    // The side for the pump: `side`, with the web side stepped beside it,
    // showing `line` and the clients of `ends`.
    virtual Side& Serving(Side& side, CDeviceLine& line, CBridgeEnds& ends) = 0;
};

#endif
