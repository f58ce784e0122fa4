// The side's RFC 2217: each client's Telnet session over the line, the
// modem lines read for them, the line's own settings again after the last.
#include "bridge/ClientSide.h"

#include "bridge/ClientPort.h"
#include "line/LineSettings.h"
#include "telnet/Rfc2217.h"

// The modem lines, read once for every client that asked for them.
void ClientSide::ReadModemLines()
{
    if (m_port == nullptr || !m_modem.Read(*m_port, &m_clients))
        return;
    for (std::size_t i = m_clients.size(); i-- > 0;)
        if (m_clients[i].WantsModemState())
            Flush(i);
}

// Data for the line with the Telnet taken out; answers for the client.
void ClientSide::FromTelnet(std::size_t i, const unsigned char* buf, std::size_t n, OutQueue& toLine)
{
    Client& client = m_clients[i];
    std::string data;
    std::string answers;
    client.telnet->FromClient(buf, n, &data, &answers);
    if (client.port->TakeOutPurge())
        toLine.Clear();
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    client.toLine += data.size();
    Show(Traffic::TO_DEVICE, bytes, data.size());
    toLine.Add(bytes, data.size());
    if (client.telnet->Broken())
        return Drop(i, "disconnected: it does not speak Telnet");
    client.queue.Add(reinterpret_cast<const unsigned char*>(answers.data()), answers.size());
    Flush(i);
}

void ClientSide::StartTelnet(std::size_t i)
{
    Client& client = m_clients[i];
    client.port.reset(new ClientPort(*m_port, m_label, client.name, &m_changes));
    client.telnet.reset(new rfc2217::CSession(*client.port, SIGNATURE));
    std::string offer;
    client.telnet->Start(&offer);
    client.queue.Add(reinterpret_cast<const unsigned char*>(offer.data()), offer.size());
    Flush(i);
}

// What clients changed lasts while one is connected: the next one,
// after none, finds the line as the bridge set it.
void ClientSide::RestLine() const
{
    std::string runs;
    if (m_port && !m_keepSettings && m_port->Rest(&runs))
        Say(m_label.c_str(), "no client is left: the line runs its own settings again, " + runs);
}
