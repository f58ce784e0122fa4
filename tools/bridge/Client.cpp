/*
 * Paces the reading of the modem lines: DueInMs gives the wait, and Read, which acts only when
 * that is 0, shares one reading among the clients that asked.
 */
#include "bridge/Client.h"

namespace {

// How often the modem lines are read while a Telnet client asked for them.
const int MODEM_POLL_MS = 1000;

}  // namespace

int CModemPoll::DueInMs(const std::vector<Client>& clients) const
{
    for (const Client& client : clients) {
        if (client.WantsModemState()) {
            const auto since =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_read);
            // 250 ms after the last reading this gives 750; from 1000 ms on, 0.
            return since.count() >= MODEM_POLL_MS ? 0 : static_cast<int>(MODEM_POLL_MS - since.count());
        }
    }
    return -1;
}

bool CModemPoll::Read(rfc2217::IComPort& line, std::vector<Client>* clients)
{
    // Nobody asking (-1) ends here, as does a wait still running.
    if (DueInMs(*clients) != 0)
        return false;
    m_read = std::chrono::steady_clock::now();
    const unsigned char state = line.ModemState();
    for (Client& client : *clients) {
        if (!client.WantsModemState())
            continue;
        std::string note;
        client.telnet->ModemStateNow(state, &note);
        client.queue.Add(reinterpret_cast<const unsigned char*>(note.data()), note.size());
    }
    return true;
}
