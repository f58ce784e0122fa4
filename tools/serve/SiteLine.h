#ifndef TQSER_TOOL_SITELINE_H
#define TQSER_TOOL_SITELINE_H

#include <string>
#include <vector>

#include "serve/ServeStatus.h"

class BridgeSide;

// A line as the web side sees it: a serve line, or a bridge's one line.
class ISiteLine {
public:
    virtual ~ISiteLine() = default;
    // --name, else what messages call it.
    virtual std::string Name() const = 0;
    virtual CLineView View() = 0;
    // The side that takes a browser's console as a client; null while the
    // line has none.
    virtual BridgeSide* AttachedSide() const = 0;
};

// The lines the web side shows, as they are now.
class ISiteLines {
public:
    virtual ~ISiteLines() = default;
    virtual std::vector<ISiteLine*> Lines() const = 0;
};

#endif
