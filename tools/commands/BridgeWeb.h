#ifndef TQSER_TOOL_COMMANDS_BRIDGEWEB_H
#define TQSER_TOOL_COMMANDS_BRIDGEWEB_H

#include <memory>
#include <string>
#include <vector>

#include "base/Session.h"
#include "bridge/BridgeWeb.h"
#include "serve/ServeWeb.h"

// bridge --http: serve's web side over the bridge's one line, stepped in
// the bridge's pump beside its side.
class CBridgeWeb : public IBridgeWeb, public ISiteLines, public ISiteLine, public Side {
public:
    CBridgeWeb() : m_web(*this) {}

    int Start(const ParsedArgs& parsed, const BridgePlan& plan, const CLabel& label, std::string* error) override;
    Side& Serving(Side& side, CDeviceLine& line, CBridgeEnds& ends) override;

    // The one line.
    std::vector<ISiteLine*> Lines() const override;
    std::string Name() const override;
    CLineView View() override;
    BridgeSide* AttachedSide() const override;

    // The bridge's side, with the web side stepped beside it.
    void Watch(Poller& poller, bool lineRoom) override;
    End Serve(const Poller& poller, OutQueue& toLine) override;
    bool TakesFromLine() const override { return m_side->TakesFromLine(); }
    End FromLine(const unsigned char* data, std::size_t len) override { return m_side->FromLine(data, len); }
    int TickInMs(bool lineIdle) const override;
    End OnTick(bool lineIdle) override { return m_side->OnTick(lineIdle); }
    void OnRunEnd() override { m_side->OnRunEnd(); }

private:
    CServeWeb m_web;
    std::string m_name;
    std::string m_def;
    std::string m_label;
    Side* m_side = nullptr;
    CDeviceLine* m_line = nullptr;
    CBridgeEnds* m_ends = nullptr;
};

// The bridge command, with its web side.
int RunBridgeCommand(Session& session, const Args& args);

#endif
