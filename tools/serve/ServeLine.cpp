/*
 * Keeps one bridge going inside the service's poll loop, and keeps the book of which line holds
 * which device. Watch makes an attempt when one is due; Retry opens the link and builds the pump,
 * whose presence means the line is serving. When the pump reports an end, from Watch or Serve,
 * Lost takes it down and either sets the next attempt or ends the line for good. A line dropped by
 * a reload is first retired, which marks its device as ending, and gives the device back only in
 * its destructor.
 */
#include "serve/ServeLine.h"

#include <climits>

#include "base/Report.h"
#include "bridge/BridgeSide.h"
#include "line/Devices.h"

namespace {

// Between attempts at what is missing: about once a second.
const int RETRY_MS = 1000;
// Between attempts at a device that an ending line gives back within a
// reader's slice.
const int SOON_MS = 20;

}  // namespace

// The entry stays in the book: the device is in use until its line is destroyed, and Take puts off
// whoever asks meanwhile.
void CDeviceBook::Ending(ISerBase* dev)
{
    const auto found = m_holders.find(dev);
    if (found != m_holders.end())
        found->second.ending = true;
}

// Holders are looked up by the device the manager returns, not by the definition's text, so two
// spellings that lead to one device are caught. `*soon` is only ever set here; the caller clears
// it before asking.
ISerBase* CDeviceBook::Take(const std::string& def, int type, const CLabel& holder, std::string* why, bool* soon)
{
    ISerBase* dev = m_manager->GetSer(def.c_str(), type);
    if (dev == nullptr) {
        *why = "the manager makes no device for '" + def + "'";
        return nullptr;
    }
    const auto found = m_holders.find(dev);
    // Comes before the comparison of labels, so that an ending device is refused whatever label
    // asks for it.
    if (found != m_holders.end() && found->second.ending) {
        *soon = true;
        *why = "the line that held '" + def + "' is ending";
        return nullptr;
    }
    if (found != m_holders.end() && !found->second.label.SameAs(holder)) {
        *why = "'" + def + "' and the line " + found->second.label.Text() + " share the identifier " +
               Hex32(dev->GetType()) + ": the module holds one device for both";
        return nullptr;
    }
    Hold(dev, holder);
    return dev;
}

// A device that another line still holds, as one ending in the same reload, is not taken here:
// m_held stays null and the link asks DeviceFor when it opens. m_link and m_ends are built from
// m_held and m_label, so those two must be declared before them.
CServeLine::CServeLine(const ServeEntry& entry, ISerBase* dev, CDeviceBook& book, FILE* out)
    : m_label("serve: " + (entry.plan.name.empty() ? entry.where : entry.plan.name)),
      m_named(!entry.plan.name.empty()),
      m_text(entry.text),
      m_out(out),
      m_book(book),
      m_held(dev != nullptr && book.Held(dev) ? nullptr : dev),
      m_link(m_held, entry.plan.opt.def.type, entry.plan.opt.def.def, entry.plan.opt.lock),
      m_ends(entry.plan, m_label),
      m_def(entry.plan.opt.def.path.empty() ? entry.plan.opt.def.def : entry.plan.opt.def.path)
{
    if (!entry.plan.opt.def.path.empty())
        m_link.FollowPath(entry.plan.opt.def.path, entry.plan.opt.def.settings);
    m_link.Settings().WantFlow(entry.plan.opt.flow);
    m_link.Settings().LowerAtOpen(entry.plan.opt.lowerDtr, entry.plan.opt.lowerRts);
    if (m_held != nullptr)
        m_book.Hold(m_held, m_label);
    else
        m_link.TakeDeviceFrom(&CServeLine::DeviceFor, this);
    m_ptyNamed = PtySlaveNamed(entry.plan.opt.def.type, entry.plan.opt.def.def, entry.plan.opt.def.path);
    // Bound and open before the service says it runs.
    Retry();
}

void CServeLine::Moved(const std::string& where)
{
    // A line without a name is labelled by its FILE:LINE, which shifts when lines above it come or
    // go.
    if (!m_named)
        m_label.Set("serve: " + where);
}

void CServeLine::ReadCertificatesAgain()
{
    std::string error;
    if (!m_ends.ReadTlsAgain(&error))
        Say(m_label.c_str(), error + "; the line keeps the certificates it had");
}

CServeLine::~CServeLine()
{
    // The pump works on the link and the side, so it goes first; the device goes back to the book
    // only after the link is closed, or another line could take it while still open.
    m_pump.reset();
    m_ends.Finish();
    m_link.Close();
    if (m_held != nullptr)
        m_book.Release(m_held);
}

ISerBase* CServeLine::DeviceFor(void* context, const std::string& def, int type, std::string* why)
{
    CServeLine* line = static_cast<CServeLine*>(context);
    // A refusal leaves m_held null, so that Retire and the destructor give back nothing that was
    // not taken.
    line->m_held = line->m_book.Take(def, type, line->m_label, why, &line->m_soon);
    return line->m_held;
}

// A reason said once: a line that stays away says nothing more.
void CServeLine::RetryLater(const std::string& why)
{
    // Retry clears m_why once the link opens, so the same reason is told again after a recovery.
    if (why != m_why)
        Say(m_label.c_str(), why + "; trying again every second");
    m_why = why;
    m_retry = tq::CDeadline::InMs(RETRY_MS);
}

std::string CServeLine::Name() const
{
    static const std::string lead = "serve: ";
    const std::string& text = m_label.Text();
    return text.compare(0, lead.size(), lead) == 0 ? text.substr(lead.size()) : text;
}

CLineView CServeLine::View()
{
    CLineView view;
    view.name = Name();
    view.def = m_def;
    // The order matters: Retire leaves m_pump in place, so a retired line would otherwise show as
    // serving.
    view.state = m_retired ? "stopped" : m_ended ? "failed" : m_pump ? "serving" : "waiting";
    if (m_pump)
        view.runs = m_link.Settings().Describe();
    LastEvent(m_label.Text(), &view.event, &view.eventMs);
    view.reconnects = m_reconnects;
    if (const BridgeSide* side = m_ends.AttachedSide()) {
        CSideFigures figures;
        side->Figures(&figures);
        TakeFigures(std::move(figures), &view);
    }
    return view;
}

// Returns without waiting for the reader. The ends are closed at once, before a reload builds the
// lines that may want the same port; the device stays marked until the destructor.
void CServeLine::Retire()
{
    m_retired = true;
    RequestStop();
    m_ends.Close();
    m_side = nullptr;
    if (m_held != nullptr)
        m_book.Ending(m_held);
}

void CServeLine::Retry()
{
    std::string why;
    // The ends are created once and outlive failed openings of the link, which is why clients can
    // wait while the device is away.
    if (!m_created && m_ends.Create(&why) != EXIT_OK)
        return RetryLater(why);
    m_created = true;
    // Take only sets this flag, so one left from an earlier attempt would pass off a real failure
    // as a short wait.
    m_soon = false;
    const bool opened = m_link.Open(&why);
    if (!opened && m_soon) {
        // Not a reason to tell: the device is back within a moment.
        m_retry = tq::CDeadline::InMs(SOON_MS);
        return;
    }
    if (!opened)
        return m_ptyNamed.empty() ? RetryLater(why) : Ends(why);
    m_why.clear();
    // No side yet means the first opening; later ones keep the side with its clients and count as
    // reconnects.
    if (m_side == nullptr) {
        m_side = &m_ends.Attach(m_out, m_link);
        Say(m_label.c_str(), m_ends.Describe(m_link));
    } else {
        ++m_reconnects;
        Say(m_label.c_str(), m_link.Target() + " is back");
    }
    m_pump.reset(new CPump(m_link, *m_side));
}

void CServeLine::Lost(End end)
{
    // Read while the link is still open, before the steps below take it down.
    const std::string text = DeadLineText(end, m_link);
    m_pump.reset();
    m_side->OnRunEnd();
    m_link.Close();
    const std::string why = text.empty() ? "the pseudo-terminal failed" : text;
    if (m_ptyNamed.empty())
        RetryLater(why);
    else
        Ends(why);
}

void CServeLine::Ends(const std::string& why)
{
    Say(m_label.c_str(), why + "; " + m_ptyNamed +
                             " is not tried again: a pseudo-terminal never comes back, its number goes to the next "
                             "one opened (a symbolic link to it is followed)");
    // Stops the attempts in Watch. A reload that finds the same text keeps the line as it is,
    // ended.
    m_ended = true;
    // Its clients go and its port is free: nobody would ever serve them.
    m_ends.Close();
    m_side = nullptr;
}

void CServeLine::Watch(Poller& poller)
{
    // Done before watching, so that a line that opens now has its pump watched in this same round.
    if (!m_pump && !m_ended && m_retry.Expired())
        Retry();
    if (!m_pump)
        return;
    const End end = m_pump->Watch(poller);
    if (end != End::None)
        Lost(end);
}

int CServeLine::WaitMs() const
{
    if (m_pump)
        return m_pump->WaitMs();
    // No deadline of its own: nothing is left to try.
    if (m_ended)
        return -1;
    // A retry set for 1000 ms and asked about 300 ms later gives about 700.
    const long long ms = m_retry.RemainingMs();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void CServeLine::Serve(const Poller& poller)
{
    // Watch may have lost the pump earlier in this round.
    if (!m_pump)
        return;
    const End end = m_pump->Serve(poller);
    if (end != End::None)
        Lost(end);
}
