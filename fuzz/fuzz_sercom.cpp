// Serial definitions: the constructor, SetDef on a device that earlier
// definitions changed, GetDefType and GetDefKind. One definition per line.
#include <cstring>
#include <string>

#include "FuzzInput.h"
#include "SerCom.h"

namespace {

// The first separator is a ":" behind a digit: the device's identifier and
// the one GetDefType derives must agree.
bool UsualForm(const char* def)
{
    const char* sep = std::strpbrk(def, ":,");
    return sep && sep > def && *sep == ':' && sep[-1] >= '0' && sep[-1] <= '9';
}

void CheckDevice(CSerCom& dev)
{
    FUZZ_CHECK(std::memchr(dev.m_szName, '\0', sizeof dev.m_szName) != nullptr);
    FUZZ_CHECK(dev.m_nParity >= 0 && dev.m_nParity <= 4);
    FUZZ_CHECK(dev.m_nStopBits >= 0 && dev.m_nStopBits <= 2);
    FUZZ_CHECK(dev.m_hCom == -1);
    FUZZ_CHECK(std::strcmp(dev.GetNote(), dev.m_strNote.c_str()) == 0);
    FUZZ_CHECK(dev.m_strNote.compare(0, std::strlen(dev.m_szName), dev.m_szName) == 0);
    // The note is itself a definition that gives the same settings back,
    // when its name with all but the last digit of the port still fits.
    const std::string port = std::to_string(dev.m_nPort);
    if (std::strlen(dev.m_szName) + port.size() - 1 < sizeof dev.m_szName) {
        CSerCom again(dev.GetNote());
        FUZZ_CHECK(again.m_strNote == dev.m_strNote);
        FUZZ_CHECK(!again.m_bNameCut);
    }
}

void Apply(CSerCom& dev, const std::string& def)
{
    const char* text = def.c_str();
    dev.SetDef(text);
    CheckDevice(dev);
    const std::string note = dev.m_strNote;
    const int type = dev.GetType();
    // A definition carries everything it changes: a second time is a no-op.
    dev.SetDef(text);
    FUZZ_CHECK(dev.m_strNote == note);
    FUZZ_CHECK(dev.GetType() == type);
    if (UsualForm(text))
        FUZZ_CHECK(CSerCom::GetDefType(text) == type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const std::string first = in.Line();
    const int kind = CSerCom::GetDefKind(first.c_str());
    FUZZ_CHECK(kind == SER_KIND_COM || kind == SER_KIND_COM485 || kind == SER_KIND_COMUSB);
    CSerCom::GetDefType(first.c_str());

    CSerCom dev(first.c_str());
    CheckDevice(dev);
    if (UsualForm(first.c_str()))
        FUZZ_CHECK(CSerCom::GetDefType(first.c_str()) == dev.GetType());
    for (int i = 0; i < 4 && !in.Empty(); ++i)
        Apply(dev, in.Line());

    CSerCom fromPort(static_cast<int>(in.U32()));
    CheckDevice(fromPort);
    return 0;
}
