// The manager: GetSer with arbitrary identifiers and definitions, its two
// lookups and the network adjustment of FindType. Each request is a line:
// four bytes of identifier, a selector byte, then the definition.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "Identifiers.h"
#include "ISerManager.h"
#include "SerManager.h"

namespace {

// Selector values 1..6 put a real class code over the identifier's class
// and family bits, so that every branch of GetSer is reached often.
const int CLASSES[] = {SER_KIND_COM, SER_KIND_COM485, SER_KIND_COMUSB,
                       SER_KIND_NET, SER_KIND_USB,    SER_KIND_DIO};

struct Request {
    int type;
    bool nullDef;
    std::string def;
};

Request Take(FuzzInput& in)
{
    Request r;
    r.type = static_cast<int>(in.U32());
    const uint8_t selector = in.Byte();
    const unsigned cls = selector & 7u;
    if (cls >= 1 && cls <= 6)
        r.type = static_cast<int>((static_cast<unsigned>(r.type) & ~0xFF0000u) | static_cast<unsigned>(CLASSES[cls - 1]));
    r.nullDef = (selector & 8u) != 0;
    r.def = in.Line();
    return r;
}

bool Registered(CSerManager* mgr, ISerBase* dev)
{
    for (ISerBase* d : mgr->m_devices) {
        if (d == dev)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    CSerManager* mgr = static_cast<CSerManager*>(GetSerManager());
    FUZZ_CHECK(mgr->m_devices.empty());
    FUZZ_CHECK(mgr->RegisterNew(nullptr) == -1);

    for (int i = 0; i < 24 && !in.Empty(); ++i) {
        const Request r = Take(in);
        const char* def = r.nullDef ? nullptr : r.def.c_str();
        ISerBase* dev = mgr->GetSer(def, r.type);
        if (!dev) {
            FUZZ_CHECK(tq::ClassOfRequest(r.type) == tq::DeviceClass::Usb);
        } else {
            FUZZ_CHECK(Registered(mgr, dev));
        }
        // The same request again finds the same device and adds nothing.
        const std::size_t count = mgr->m_devices.size();
        FUZZ_CHECK(mgr->GetSer(def, r.type) == dev);
        FUZZ_CHECK(mgr->m_devices.size() == count);
        const int found = mgr->FindType(r.type, def);
        FUZZ_CHECK(found >= -1 && found < static_cast<int>(count));
    }
    // No two registered devices share an identifier.
    std::vector<int> types;
    for (ISerBase* d : mgr->m_devices) {
        FUZZ_CHECK(d != nullptr);
        types.push_back(d->GetType());
    }
    for (std::size_t a = 0; a < types.size(); ++a) {
        for (std::size_t b = a + 1; b < types.size(); ++b)
            FUZZ_CHECK(types[a] != types[b]);
    }
    FreeSerManager();
    FUZZ_CHECK(CSerManager::m_pInstance == nullptr);
    return 0;
}
