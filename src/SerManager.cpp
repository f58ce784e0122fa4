#include "SerManager.h"

#include <cstring>
#include <memory>

#include "SerCom.h"
#include "SerDio.h"
#include "SerNet.h"
#include "SysUtil.h"

CSerManager* CSerManager::m_pInstance = nullptr;

namespace {

using CRegistryLock = tq::CIdentityLock;

void Destroy(ISerBase* device)
{
    delete static_cast<CSerBase*>(device);
}

}  // namespace

CSerManager* CSerManager::GetInstance()
{
    CRegistryLock lock;
    if (!m_pInstance)
        m_pInstance = new CSerManager();
    return m_pInstance;
}

void CSerManager::FreeInstance()
{
    CRegistryLock lock;
    delete m_pInstance;
    m_pInstance = nullptr;
}

// Devices go in reverse order of registration and are not closed.
CSerManager::~CSerManager()
{
    for (auto it = m_devices.rbegin(); it != m_devices.rend(); ++it) {
        if (*it)
            Destroy(*it);
    }
    m_devices.clear();
}

// The first device that carries `type`, each asked anew. The bounds are
// read once: no device's GetType touches the registry.
inline int CSerManager::IndexOfType(int type) const
{
    ISerBase* const* const first = m_devices.data();
    ISerBase* const* const end = first + m_devices.size();
    for (ISerBase* const* p = first; p != end; ++p) {
        if ((*p)->GetType() == type)
            return static_cast<int>(p - first);
    }
    return -1;
}

inline int CSerManager::FindUnlocked(int type, const char* def)
{
    // A network identifier carries the host's last octet; rebuild it from
    // the definition so that port-only identifiers find their device.
    if ((type & SER_KIND_NET) && def) {
        const char* colon = nullptr;
        int term = 0;
        if (tq::NetOctetTermOf(def, tq::NetHostLength(def, &colon), &term))
            type = tq::AddWrap(type, term);
    }
    return IndexOfType(type);
}

// Both lookups, with the registry lock held: the device the request names,
// or -1.
inline int CSerManager::LookUpUnlocked(const char* def, int type)
{
    const int index = FindUnlocked(type, def);
    if (index >= 0 || tq::ClassOfRequest(type) != tq::DeviceClass::Serial)
        return index;
    return FindUnlocked(CSerCom::GetDefType(def), nullptr);
}

// The device is made outside the lock, since its constructor files its
// identifier under it; the lookup is made again before it is registered,
// so that a second thread asking for the same identifier meanwhile gets
// the device the first one registers.
ISerBase* CSerManager::GetSer(const char* def, int type)
{
    {
        CRegistryLock lock;
        const int index = LookUpUnlocked(def, type);
        if (index >= 0)
            return m_devices[index];
    }
    if (tq::ClassOfRequest(type) == tq::DeviceClass::Usb)
        return nullptr;

    std::unique_ptr<CSerBase> created(static_cast<CSerBase*>(Create(def, type)));
    CRegistryLock lock;
    int index = LookUpUnlocked(def, type);
    if (index < 0)
        index = RegisterUnlocked(created.get());
    if (index < 0)
        return nullptr;
    ISerBase* const found = m_devices[index];
    // A device registered earlier carries the same identifier: the new one
    // goes away, still under the lock.
    if (found == created.get())
        created.release();
    else
        created.reset();
    return found;
}

ISerBase* CSerManager::Create(const char* def, int type)
{
    const int port = type & tq::PORT_MASK;
    switch (tq::ClassOfRequest(type)) {
    case tq::DeviceClass::Dio:
        return new CSerDio(def);
    case tq::DeviceClass::Network:
        return def ? new CSerNet(def) : new CSerNet(port);
    default:
        return def ? new CSerCom(def) : new CSerCom(port);
    }
}

int CSerManager::FindType(int type, const char* def)
{
    CRegistryLock lock;
    return FindUnlocked(type, def);
}

int CSerManager::RegisterNew(ISerBase* device)
{
    CRegistryLock lock;
    return RegisterUnlocked(device);
}

int CSerManager::RegisterUnlocked(ISerBase* device)
{
    if (!device)
        return -1;
    const int index = IndexOfType(device->GetType());
    if (index >= 0)
        return index;
    m_devices.push_back(device);
    return static_cast<int>(m_devices.size() - 1);
}
