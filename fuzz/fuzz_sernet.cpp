// Network definitions: the constructor, SetDef on a device that earlier
// definitions changed, and SetPort. One definition per line; a line that
// starts with "#" is a SetPort with the four bytes behind it.
#include <cstdio>
#include <cstring>
#include <string>

#include "FuzzInput.h"
#include "SerNet.h"

namespace {

const int DEFAULT_PORT = 20600;

void CheckDevice(CSerNet& dev)
{
    FUZZ_CHECK(std::memchr(dev.m_szHost, '\0', sizeof dev.m_szHost) != nullptr);
    FUZZ_CHECK(dev.m_sock == -1);
    FUZZ_CHECK(dev.m_nKind == SER_KIND_NET);
    FUZZ_CHECK(std::strcmp(dev.GetNote(), dev.m_strNote.c_str()) == 0);
}

void Apply(CSerNet& dev, const std::string& def)
{
    const char* text = def.c_str();
    const int hostIdBefore = dev.m_nHostId;
    dev.SetDef(text);
    CheckDevice(dev);
    if (*text) {
        const char* colon = std::strchr(text, ':');
        const std::size_t hostLen = colon ? static_cast<std::size_t>(colon - text) : std::strlen(text);
        // The host text is the definition up to the first ":", cut or whole.
        FUZZ_CHECK(std::strncmp(dev.m_szHost, text, std::strlen(dev.m_szHost)) == 0);
        FUZZ_CHECK(std::strlen(dev.m_szHost) == hostLen || std::strlen(dev.m_szHost) == sizeof dev.m_szHost - 1);
        FUZZ_CHECK(dev.m_nPort != 0);
        if (!colon)
            FUZZ_CHECK(dev.m_nPort == DEFAULT_PORT);
        FUZZ_CHECK(dev.m_nNetPort == dev.m_nPort);
        if (!std::memchr(text, '.', hostLen))
            FUZZ_CHECK(dev.m_nHostId == hostIdBefore);
        char note[128];
        std::snprintf(note, sizeof note, "NET %d %s:%d", dev.m_nPort, dev.m_szHost, dev.m_nPort);
        FUZZ_CHECK(dev.m_strNote == note);
    }
    const std::string note = dev.m_strNote;
    const int type = dev.GetType();
    dev.SetDef(text);
    FUZZ_CHECK(dev.m_strNote == note);
    FUZZ_CHECK(dev.GetType() == type);
}

void SetPort(CSerNet& dev, int port)
{
    const std::string note = dev.m_strNote;
    const int netPort = dev.m_nNetPort;
    const int idPort = dev.m_nPort;
    FUZZ_CHECK(dev.SetPort(port) == 1);
    FUZZ_CHECK(dev.m_strNote == note);
    // Exactly one of the two ports takes the low 16 bits.
    const int low = static_cast<int>(static_cast<unsigned>(port) & 0xFFFFu);
    if (port < 65536)
        FUZZ_CHECK(dev.m_nNetPort == low && dev.m_nPort == idPort);
    else
        FUZZ_CHECK(dev.m_nPort == low && dev.m_nNetPort == netPort);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const std::string first = in.Line();
    CSerNet dev(first.c_str());
    CheckDevice(dev);
    for (int i = 0; i < 6 && !in.Empty(); ++i) {
        const std::string line = in.Line();
        if (!line.empty() && line[0] == '#') {
            FuzzInput number(reinterpret_cast<const uint8_t*>(line.data()) + 1, line.size() - 1);
            SetPort(dev, static_cast<int>(number.U32()));
        } else {
            Apply(dev, line);
        }
    }
    CSerNet fromPort(static_cast<int>(in.U32()));
    CheckDevice(fromPort);
    return 0;
}
