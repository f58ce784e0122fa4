// The network device's parameters: defaults, the definition, the note,
// the identifier and the socket port.
#include "SerNet.h"

#include <netinet/in.h>

#include <cstring>

#include "NetDef.h"
#include "SysUtil.h"

namespace {

// The threshold of IsOpened's reconnection: at 1 every IsOpened on a closed
// device opens it again. m_nTryCount and m_nMaxTry are kept, public as
// every field, for a host that raises the threshold itself.
const int MAX_TRY_COUNT = 1;

}  // namespace

CSerNet::CSerNet(int port) : CSerBase(port)
{
    InitParams();
    if (m_nPort != port) {
        m_nPort = port;
        UpdNote();
    }
}

CSerNet::CSerNet(const char* def) : CSerBase(def)
{
    InitParams();
    UpdParams(def);
}

// Destroying a device never closes its socket; the host closes it.
CSerNet::~CSerNet() = default;

void CSerNet::InitParams()
{
    m_sock = -1;
    std::strcpy(m_szHost, tq::NET_DEFAULT_HOST);
    m_bHostCut = false;
    m_nKind = SER_KIND_NET;
    m_nPort = tq::NET_DEFAULT_PORT;
    m_nHostId = 0;
    m_nTimeoutMultiplier = 10;
    m_nTimeoutConstant = 1000;
    m_nTryCount = 0;
    m_nMaxTry = MAX_TRY_COUNT;
    m_nAgainCount = 0;
    UpdNote();
    UpdDest();
}

void CSerNet::UpdParams(const char* def)
{
    if (!def || !*def)
        return;
    const char* colon = nullptr;
    const std::size_t hostLen = tq::NetHostLength(def, &colon);
    m_bHostCut = hostLen >= HOST_SIZE;
    const std::size_t kept = m_bHostCut ? HOST_SIZE - 1 : hostLen;
    std::memcpy(m_szHost, def, kept);
    m_szHost[kept] = '\0';

    // The octet term comes from the whole host text, as the manager reads
    // it. Both identifier fields change under the registry's lock.
    int term = m_nHostId;
    tq::NetOctetTermOf(def, hostLen, &term);
    {
        tq::CIdentityLock lock;
        m_nPort = tq::NetPortOf(colon);
        m_nHostId = term;
    }
    UpdNote();
    UpdDest();
}

// The unicast address is converted when the host text changes, not at every
// Write; the port is taken from m_nNetPort at each send, as SetPort and
// UpdNote leave it.
void CSerNet::UpdDest()
{
    sockaddr_in to;
    m_bDestOk = tq::NetModeOf(m_szHost[0]) == tq::NetMode::Unicast && RemoteAddr(&to);
    m_nDestAddr = m_bDestOk ? to.sin_addr.s_addr : 0;
}

void CSerNet::UpdNote()
{
    m_nNetPort = m_nPort;
    tq::CNoteText note;
    note.Add("NET ").AddInt(m_nPort).Add(' ').Add(m_szHost).Add(':').AddInt(m_nNetPort);
    note.StoreIn(&m_strNote);
}

int CSerNet::GetType()
{
    return tq::AddWrap(tq::AddWrap(m_nHostId, m_nKind), tq::NetPortTerm(m_nPort));
}

int CSerNet::SetPort(int port)
{
    const int low = tq::NetPortTerm(port);
    if (port < 65536) {
        m_nNetPort = low;
    } else {
        tq::CIdentityLock lock;
        m_nPort = low;
    }
    return 1;
}

