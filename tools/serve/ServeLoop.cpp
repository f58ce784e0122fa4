#include "serve/ServeLoop.h"

#include <climits>
#include <sys/epoll.h>
#include <unistd.h>

#include "Deadline.h"

namespace {

// Ready descriptors of parked lines taken in one turn; the set is level
// triggered, so the rest are reported in the next.
const int MAX_EVENTS = 64;

bool AnyReported(const Poller& poller, std::size_t first, std::size_t last)
{
    for (std::size_t slot = first; slot < last; ++slot)
        if (poller.Revents(static_cast<int>(slot)) != 0)
            return true;
    return false;
}

int UsToWaitMs(long long us)
{
    const long long ms = us > 0 ? (us - 1) / 1000 + 1 : 0;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

CServeLoop::CServeLoop() : m_epoll(epoll_create1(EPOLL_CLOEXEC)) {}

CServeLoop::~CServeLoop()
{
    if (m_epoll >= 0)
        close(m_epoll);
}

void CServeLoop::Set(const std::vector<IStepped*>& lines)
{
    WakeAll();
    // Built in place: copying entries pulls in a C++ runtime function
    // (bad_array_new_length) newer than the boards' runtime.
    m_entries.clear();
    for (IStepped* line : lines) {
        m_entries.emplace_back();
        m_entries.back().line = line;
    }
}

void CServeLoop::WakeAll()
{
    for (Entry& entry : m_entries)
        if (entry.parked)
            Wake(entry);
}

void CServeLoop::Watch(Poller& poller)
{
    if (m_wakeAll)
        WakeAll();
    m_wakeAll = false;
    const long long nowUs = tq::NowUs();
    long long soonestUs = LLONG_MAX;
    int waitMs = -1;
    bool anyParked = false;
    for (Entry& entry : m_entries) {
        if (entry.parked && entry.dueUs <= nowUs)
            Wake(entry);
        if (!entry.parked) {
            entry.first = poller.Size();
            entry.line->Watch(poller);
            const int ms = entry.line->WaitMs();
            if (!entry.idle || !Park(entry, poller, ms, nowUs)) {
                entry.last = poller.Size();
                waitMs = SoonerMs(waitMs, ms);
                continue;
            }
        }
        anyParked = true;
        soonestUs = entry.dueUs < soonestUs ? entry.dueUs : soonestUs;
    }
    m_setSlot = anyParked ? poller.Add(m_epoll, POLLIN) : -1;
    if (soonestUs != LLONG_MAX)
        waitMs = SoonerMs(waitMs, UsToWaitMs(soonestUs - nowUs));
    m_waitMs = waitMs;
}

void CServeLoop::Serve(const Poller& poller)
{
    for (Entry& entry : m_entries) {
        if (entry.parked)
            continue;
        entry.idle = !AnyReported(poller, entry.first, entry.last);
        entry.line->Serve(poller);
    }
    if (poller.Revents(m_setSlot) != 0)
        WakeReported();
}

// Moves the slots the line just added into the set; false (nothing moved)
// when a line must be polled as it is: it is due at once, or the set
// refuses one of its descriptors (a regular file, one another parked line
// has, such as a shared standard output).
bool CServeLoop::Park(Entry& entry, Poller& poller, int waitMs, long long nowUs)
{
    if (waitMs == 0 || m_epoll < 0)
        return false;
    for (std::size_t slot = entry.first; slot < poller.Size(); ++slot) {
        if (!Register(entry, poller.At(slot))) {
            Wake(entry);
            return false;
        }
    }
    poller.Truncate(entry.first);
    entry.parked = true;
    entry.dueUs = waitMs < 0 ? LLONG_MAX : nowUs + tq::MsToUs(waitMs);
    return true;
}

bool CServeLoop::Register(Entry& entry, const pollfd& want)
{
    epoll_event event{};
    event.data.u64 = static_cast<unsigned long long>(&entry - m_entries.data());
    for (pollfd& had : entry.registered) {
        if (had.fd == want.fd) {
            had.events = static_cast<short>(had.events | want.events);
            event.events = static_cast<unsigned short>(had.events);
            return epoll_ctl(m_epoll, EPOLL_CTL_MOD, want.fd, &event) == 0;
        }
    }
    // poll's and epoll's event bits are the same numbers.
    event.events = static_cast<unsigned short>(want.events);
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, want.fd, &event) != 0)
        return false;
    entry.registered.push_back(want);
    return true;
}

void CServeLoop::Wake(Entry& entry)
{
    for (const pollfd& had : entry.registered) {
        epoll_event unused{};
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, had.fd, &unused);
    }
    entry.registered.clear();
    entry.parked = false;
    entry.idle = false;
}

void CServeLoop::WakeReported()
{
    epoll_event events[MAX_EVENTS];
    const int n = epoll_wait(m_epoll, events, MAX_EVENTS, 0);
    for (int i = 0; i < n; ++i) {
        const unsigned long long index = events[i].data.u64;
        if (index < m_entries.size() && m_entries[index].parked)
            Wake(m_entries[index]);
    }
}
