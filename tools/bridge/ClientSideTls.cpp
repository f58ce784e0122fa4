// The side's TLS: each client's handshake and its time, a client's bytes
// either way through its session when it has one.
#include "bridge/ClientSide.h"

#include <cerrno>
#include <climits>
#include <sys/socket.h>

#include "tls/TlsStream.h"

// Decrypted bytes waiting in the library: at once; else the soonest end
// of a handshake.
int ClientSide::TlsTickMs() const
{
    long long soonest = -1;
    for (const Client& client : m_clients) {
        if (!client.tls)
            continue;
        if (client.tls->Established() && client.tls->Pending())
            return 0;
        if (!client.tls->Established()) {
            const long long ms = client.handshakeEnd.RemainingMs();
            soonest = soonest < 0 || ms < soonest ? ms : soonest;
        }
    }
    return soonest > INT_MAX ? INT_MAX : static_cast<int>(soonest);
}

void ClientSide::DropSlowHandshakes()
{
    for (std::size_t i = m_clients.size(); i-- > 0;)
        if (m_clients[i].tls && !m_clients[i].tls->Established() && m_clients[i].handshakeEnd.Expired())
            Drop(i, "refused: no TLS handshake within " + std::to_string(HANDSHAKE_MS / 1000) + " s");
}

// One receive from the client: its bytes, 0 when it closed (a TLS
// close notify too), -1 with errno (EAGAIN for nothing now).
ssize_t ClientSide::Receive(Client& client, unsigned char* buf, std::size_t size)
{
    if (!client.tls)
        return recv(client.fd, buf, size, MSG_DONTWAIT);
    CTlsStream::Step step = CTlsStream::Step::Done;
    const int n = client.tls->Read(buf, static_cast<int>(size), &step);
    if (n > 0)
        return n;
    if (n == 0) {
        errno = EAGAIN;
        return -1;
    }
    errno = ECONNRESET;
    return client.tls->Why() == "closed" ? 0 : -1;
}

// A step of a client's handshake; once done it is a client as any
// other, said with its certificate's subject when it showed one.
void ClientSide::Handshake(std::size_t i)
{
    Client& client = m_clients[i];
    const CTlsStream::Step step = client.tls->Handshake();
    client.tlsWantsWrite = step == CTlsStream::Step::WantWrite;
    if (step == CTlsStream::Step::WantRead || step == CTlsStream::Step::WantWrite)
        return;
    const std::string subject = client.tls->PeerSubject();
    const std::string shown = subject.empty() ? "" : " (certificate " + subject + ")";
    if (step == CTlsStream::Step::Failed)
        return Drop(i, "refused: " + client.tls->Why() + shown);
    if (!m_dialer)
        Say(m_label.c_str(), "client " + client.name + " speaks TLS" + shown);
    Touch(client);
    if (m_port)
        StartTelnet(i);
    else
        Flush(i);
}

// One send of what waits for the client; false when it failed.
bool ClientSide::Send(Client& client) const
{
    const std::size_t before = client.queue.Size();
    if (client.tls) {
        CTlsStream::Step step = CTlsStream::Step::Done;
        const std::size_t len = client.queue.Size() < TLS_WRITE_MAX ? client.queue.Size() : TLS_WRITE_MAX;
        const int n = client.tls->Write(client.queue.Front(), static_cast<int>(len), &step);
        if (n < 0)
            return false;
        client.queue.Drop(static_cast<std::size_t>(n));
    } else if (!client.outlet.Drain(client.queue)) {
        return false;
    }
    if (client.queue.Size() < before)
        Touch(client);
    return true;
}
