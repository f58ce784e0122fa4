/*
 * Keeps one serve line running across losses of its device. Retry creates the ends once, opens the
 * link and builds a pump over both; Watch, WaitMs and Serve then pass through to that pump. When
 * the pump reports an end, Lost takes it down and either sets a timer for the next Retry or, for a
 * pseudo-terminal, ends the line for good. No pump therefore means waiting or ended, and m_ended
 * tells which.
 */
#include "ServeLine.h"

#include <climits>

#include "Devices.h"
#include "Report.h"

namespace {

// Between attempts at what is missing: about once a second.
const int RETRY_MS = 1000;

}  // namespace

CServeLine::CServeLine(const ServeEntry& entry, ISerBase* dev, FILE* out)
    : m_label("serve: " + (entry.plan.name.empty() ? entry.where : entry.plan.name)),
      m_named(!entry.plan.name.empty()),
      m_text(entry.text),
      m_out(out),
      m_link(dev, entry.plan.opt.def.type, entry.plan.opt.def.def, entry.plan.opt.lock),
      m_ends(entry.plan, m_label)
{
    if (!entry.plan.opt.def.path.empty())
        m_link.FollowPath(entry.plan.opt.def.path, entry.plan.opt.def.settings);
    m_link.Settings().WantFlow(entry.plan.opt.flow);
    m_ptyNamed = PtySlaveNamed(entry.plan.opt.def.type, entry.plan.opt.def.def, entry.plan.opt.def.path);
    // Bound and open before the service says it runs.
    Retry();
}

void CServeLine::Moved(const std::string& where)
{
    if (!m_named)
        m_label.Set("serve: " + where);
}

CServeLine::~CServeLine()
{
    // The pump goes first, since it was built on the link and the side that are finished and
    // closed next.
    m_pump.reset();
    m_ends.Finish();
    m_link.Close();
}

// A reason said once: a line that stays away says nothing more.
void CServeLine::Waiting(const std::string& why)
{
    if (why != m_why)
        Say(m_label.c_str(), why + "; trying again every second");
    m_why = why;
    m_retry = tq::CDeadline::InMs(RETRY_MS);
}

void CServeLine::Retry()
{
    std::string why;
    // m_created stays set once the ends exist, so later attempts retry only the link and leave the
    // ends as they are.
    if (!m_created && m_ends.Create(&why) != EXIT_OK)
        return Waiting(why);
    m_created = true;
    if (!m_link.Open(&why))
        return m_ptyNamed.empty() ? Waiting(why) : Ends(why);
    // Forgotten on success, so that a later loss for the same reason is reported again.
    m_why.clear();
    // Only the first success attaches; after a loss the new pump gets the same side again.
    if (m_side == nullptr) {
        m_side = &m_ends.Attach(m_out, m_link);
        Say(m_label.c_str(), m_ends.Describe(m_link));
    } else {
        Say(m_label.c_str(), m_link.Target() + " is back");
    }
    m_pump.reset(new CPump(m_link, *m_side));
}

void CServeLine::Lost(End end)
{
    // Taken before the link is closed, as the text is made from it.
    const std::string text = DeadLineText(end, m_link);
    m_pump.reset();
    m_side->OnRunEnd();
    m_link.Close();
    const std::string why = text.empty() ? "the pseudo-terminal failed" : text;
    if (m_ptyNamed.empty())
        Waiting(why);
    else
        Ends(why);
}

void CServeLine::Ends(const std::string& why)
{
    Say(m_label.c_str(), why + "; " + m_ptyNamed +
                             " is not tried again: a pseudo-terminal never comes back, its number goes to the next "
                             "one opened (a symbolic link to it is followed)");
    m_ended = true;
}

void CServeLine::Watch(Poller& poller)
{
    // A Retry that succeeds leaves a pump, which is then watched in this same pass.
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
    // An ended line has no timer and must not wake the loop.
    if (m_ended)
        return -1;
    const long long ms = m_retry.RemainingMs();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void CServeLine::Serve(const Poller& poller)
{
    if (!m_pump)
        return;
    const End end = m_pump->Serve(poller);
    if (end != End::None)
        Lost(end);
}
