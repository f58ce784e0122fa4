#include "SerNet.h"

#include <cstdio>
#include <cstring>

#include "SysUtil.h"

namespace {

const int MAX_TRY_COUNT = 1;
const int DEFAULT_PORT = 20600;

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
    std::strcpy(m_szHost, "127.0.0.1");
    m_bHostCut = false;
    m_nKind = SER_KIND_NET;
    m_nPort = DEFAULT_PORT;
    m_nHostId = 0;
    m_nTimeoutMultiplier = 10;
    m_nTimeoutConstant = 1000;
    m_nTryCount = 0;
    m_nMaxTry = MAX_TRY_COUNT;
    m_nAgainCount = 0;
    UpdNote();
}

void CSerNet::UpdParams(const char* def)
{
    if (!def || !*def)
        return;
    const char* colon = std::strchr(def, ':');
    const std::size_t hostLen = colon ? static_cast<std::size_t>(colon - def) : std::strlen(def);
    m_bHostCut = hostLen >= HOST_SIZE;
    const std::size_t kept = m_bHostCut ? HOST_SIZE - 1 : hostLen;
    std::memcpy(m_szHost, def, kept);
    m_szHost[kept] = '\0';

    int port = colon ? tq::ReadInt(colon + 1) : 0;
    m_nPort = port != 0 ? port : DEFAULT_PORT;

    // The octet term comes from the whole host text, as the manager reads it.
    const char* dot = nullptr;
    for (std::size_t i = 0; i < hostLen; ++i) {
        if (def[i] == '.')
            dot = def + i;
    }
    if (dot)
        m_nHostId = tq::ShiftOctet(tq::ReadInt(dot + 1, hostLen - static_cast<std::size_t>(dot + 1 - def)));
    UpdNote();
}

void CSerNet::UpdNote()
{
    m_nNetPort = m_nPort;
    char note[96];
    std::snprintf(note, sizeof note, "NET %d %s:%d", m_nPort, m_szHost, m_nNetPort);
    m_strNote = note;
}

int CSerNet::GetType()
{
    return tq::AddWrap(tq::AddWrap(m_nHostId, m_nKind), m_nPort);
}

int CSerNet::SetPort(int port)
{
    const int low = static_cast<int>(static_cast<unsigned>(port) & 0xFFFFu);
    if (port < 65536)
        m_nNetPort = low;
    else
        m_nPort = low;
    return 1;
}

// ---- socket I/O ----------------------------------------------------------

int CSerNet::Open(const char* def)
{
    UpdParams(def);
    Close();
    return 0;
}

int CSerNet::Close()
{
    m_sock = -1;
    return 1;
}

int CSerNet::IsOpened()
{
    return m_sock >= 0 ? 1 : 0;
}

int CSerNet::Purge()
{
    return 0;
}

int CSerNet::Read(unsigned char*, int, int)
{
    return -1;
}

int CSerNet::Write(const unsigned char*, int)
{
    return -1;
}

int CSerNet::IsConnDropped(unsigned long)
{
    return 0;
}
