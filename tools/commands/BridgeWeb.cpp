/*
 * Runs a web side in the same pump as a bridge's own side: this object stands in for that side,
 * passes the pump's calls on to it and steps the web site along with them. Start reads the web
 * options and starts the web side; Serving then lends it the side, line and ends. The pump calls
 * use the side unchecked, so Serving must come before them, while View also works earlier and
 * shows the line as waiting.
 */
#include "commands/BridgeWeb.h"

#include "bridge/Bridge.h"
#include "bridge/BridgeSide.h"

int CBridgeWeb::Start(const ParsedArgs& parsed, const BridgePlan& plan, const CLabel& label, std::string* error)
{
    WebPlan web;
    *error = ReadWebPlan(parsed, &web);
    if (!error->empty())
        return EXIT_USAGE;
    m_name = plan.name.empty() ? "bridge" : plan.name;
    m_def = plan.opt.def.path.empty() ? plan.opt.def.def : plan.opt.def.path;
    m_label = label.Text();
    return m_web.Start(web, error);
}

Side& CBridgeWeb::Serving(Side& side, CDeviceLine& line, CBridgeEnds& ends)
{
    m_side = &side;
    m_line = &line;
    m_ends = &ends;
    m_web.Site().LinesChanged();
    return *this;
}

std::vector<ISiteLine*> CBridgeWeb::Lines() const
{
    // The cast is needed because the list holds non-const pointers and this method is const.
    return {const_cast<CBridgeWeb*>(this)};
}

std::string CBridgeWeb::Name() const
{
    return m_name;
}

CLineView CBridgeWeb::View()
{
    CLineView view;
    view.name = m_name;
    view.def = m_def;
    view.state = m_line != nullptr ? "serving" : "waiting";
    if (m_line != nullptr)
        view.runs = m_line->Settings().Describe();
    // The bridge says what it serves as "bridge", its clients by its label.
    if (!LastEvent(m_label, &view.event, &view.eventMs))
        LastEvent("bridge", &view.event, &view.eventMs);
    if (const BridgeSide* side = AttachedSide()) {
        CSideFigures figures;
        side->Figures(&figures);
        TakeFigures(std::move(figures), &view);
    }
    return view;
}

BridgeSide* CBridgeWeb::AttachedSide() const
{
    return m_ends != nullptr ? m_ends->AttachedSide() : nullptr;
}

void CBridgeWeb::Watch(Poller& poller, bool lineRoom)
{
    m_side->Watch(poller, lineRoom);
    m_web.Site().Watch(poller);
}

End CBridgeWeb::Serve(const Poller& poller, OutQueue& toLine)
{
    // Only the side's result can end the run; the site still gets its step in that last turn.
    const End end = m_side->Serve(poller, toLine);
    m_web.Site().Serve(poller);
    return end;
}

int CBridgeWeb::TickInMs(bool lineIdle) const
{
    // With the side's time alone, the site's own timers could be served late on a quiet line.
    return SoonerMs(m_side->TickInMs(lineIdle), m_web.Site().WaitMs());
}

int RunBridgeCommand(Session& session, const Args& args)
{
    CBridgeWeb web;
    return RunBridge(session, args, &web);
}
