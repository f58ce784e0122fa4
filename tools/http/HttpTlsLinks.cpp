// TLS ended here: a client's handshake in the loop, then its plaintext
// both ways between it and the library's end of a socket pair.
#include "http/HttpServer.h"

#include <cerrno>
#include <sys/socket.h>

#include "base/Report.h"
#include "bridge/ClientSocket.h"
#include "http/HttpConnections.h"

// Takes the link as far as it goes without blocking. The call that completes the handshake runs on
// into the copying, since the TLS layer may already hold client bytes that a poll of the socket
// would not report.
void CHttpServer::StepLink(CTlsLink& link)
{
    if (!link.tls->Established()) {
        const CTlsStream::Step step = link.tls->Handshake();
        // The deadline is tested after each step, so a handshake that completes too late is
        // refused as well.
        if (step == CTlsStream::Step::Failed || link.handshakeEnd.Expired()) {
            const std::string subject = link.tls->PeerSubject();
            Say(WHO, PeerName(link.addr) + " refused: " +
                         (step == CTlsStream::Step::Failed ? link.tls->Why() : "no TLS handshake within 10 s") +
                         (subject.empty() ? "" : " (certificate " + subject + ")"));
            link.done = true;
            return;
        }
        if (step != CTlsStream::Step::Done) {
            // A handshake may need to write before it can read on, so the stream says which event
            // to wait for.
            link.want = step == CTlsStream::Step::WantWrite ? POLLOUT : POLLIN;
            return;
        }
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
            link.done = true;
            return;
        }
        // The link keeps one end and the other is handed on, so the library sees an ordinary
        // stream socket carrying plaintext.
        link.inner = pair[0];
        CHttpPeer peer;
        peer.tls = true;
        peer.loopback = LoopbackAddress(link.addr);
        peer.certificate = m_config.clientCertificates ? link.tls->PeerSubject() : "";
        HandOn(pair[1], link.addr, peer);
    }
    // Goes round until a whole pass moves nothing, because bytes sent one way make room for the
    // next read.
    for (bool moved = true; moved && !link.done;) {
        moved = false;
        unsigned char buf[READ_CHUNK];
        CTlsStream::Step step = CTlsStream::Step::Done;
        // A full buffer stops the reading, which holds the sender back instead of growing memory.
        // As the size is tested before the read, a buffer can pass LINK_BUFFER by less than one
        // chunk.
        if (link.toInner.size() < LINK_BUFFER) {
            const int n = link.tls->Read(buf, static_cast<int>(sizeof buf), &step);
            if (n < 0) {
                link.done = true;  // the library's end sees the close
                break;
            }
            link.toInner.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
            moved = moved || n > 0;
        }
        if (!link.toInner.empty()) {
            const ssize_t n = send(link.inner, link.toInner.data(), link.toInner.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                link.toInner.erase(0, static_cast<std::size_t>(n));
                moved = true;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                link.done = true;
            }
        }
        if (link.toClient.size() < LINK_BUFFER && !link.innerEnded) {
            const ssize_t n = recv(link.inner, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                link.innerEnded = true;
            } else if (n > 0) {
                link.toClient.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
                moved = true;
            }
        }
        if (!link.toClient.empty()) {
            const int n = link.tls->Write(reinterpret_cast<const unsigned char*>(link.toClient.data()),
                                          static_cast<int>(link.toClient.size()), &step);
            if (n < 0) {
                link.done = true;
            } else if (n > 0) {
                link.toClient.erase(0, static_cast<std::size_t>(n));
                moved = true;
            }
        }
        // The library closing its end does not finish the link at once: what it wrote before must
        // still reach the client, or the tail of a reply would be lost.
        link.done = link.done || (link.innerEnded && link.toClient.empty());
    }
}
