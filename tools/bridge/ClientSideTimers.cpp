// The side's timers: clients idle for --idle-timeout, half-closed readers
// left with nothing, frames corked for more of a burst.
#include "bridge/ClientSide.h"

#include <climits>

#include "Deadline.h"

int ClientSide::IdleTickMs() const
{
    long long soonest = -1;
    for (const Client& client : m_clients) {
        const long long ms = client.idleEnd.RemainingMs();
        if (m_idleMs > 0 && (soonest < 0 || ms < soonest))
            soonest = ms;
    }
    return soonest > INT_MAX ? INT_MAX : static_cast<int>(soonest);
}

void ClientSide::DropIdle()
{
    for (std::size_t i = m_clients.size(); m_idleMs > 0 && i-- > 0;)
        if (m_clients[i].idleEnd.Expired())
            Drop(i, "disconnected: nothing went either way for " + std::to_string(m_idleMs / 1000) +
                        " s (--idle-timeout)");
}

// A client with held frames: the next wait lasts at most CORK_MS, and a
// turn without line data sends them.
int ClientSide::CorkTickMs() const
{
    for (const Client& client : m_clients)
        if (client.outlet.Corked())
            return CORK_MS;
    return -1;
}

void ClientSide::UncorkAfterBurst()
{
    if (!m_fromLine)
        for (Client& client : m_clients)
            client.outlet.Uncork();
    m_fromLine = false;
}

int ClientSide::ReaderTickMs() const
{
    long long soonest = -1;
    for (const Client& client : m_clients) {
        const long long ms = client.readerEnd.RemainingMs();
        if (client.readOnly && (soonest < 0 || ms < soonest))
            soonest = ms;
    }
    return soonest > INT_MAX ? INT_MAX : static_cast<int>(soonest);
}

// A reader that has taken all, with nothing more for it: closed once.
void ClientSide::DropQuietReaders()
{
    for (std::size_t i = m_clients.size(); i-- > 0;) {
        const Client& client = m_clients[i];
        if (client.readOnly && client.queue.Empty() && client.readerEnd.Expired())
            Drop(i, "closed: it had shut its sending side, and nothing came for it for " +
                        Seconds(LingerMs()));
    }
}

std::string ClientSide::Seconds(long long ms)
{
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// A byte either way: the client is not idle.
void ClientSide::Touch(Client& client) const
{
    if (m_idleMs > 0)
        client.idleEnd = tq::CDeadline::InMs(m_idleMs);
}
