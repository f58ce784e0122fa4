#ifndef TQSER_SERMANAGER_H
#define TQSER_SERMANAGER_H

#include <vector>

#include "ISerManager.h"

// The single manager: creates devices on request, keeps them in a registry
// and destroys them all when it is freed. Every operation, GetInstance and
// FreeInstance included, may be called from any number of threads at once;
// one lock of the module guards them all. A device itself is the host's to
// serialise (Lock/Unlock).
class TQSER_API CSerManager final : public ISerManager {
public:
    static CSerManager* GetInstance();
    static void FreeInstance();

    ISerBase* GetSer(const char* def, int type) override;
    int FindType(int type, const char* def);
    int RegisterNew(ISerBase* device);

    std::vector<ISerBase*> m_devices;
    static CSerManager* m_pInstance;

private:
    CSerManager() = default;
    ~CSerManager();
    ISerBase* Create(const char* def, int type);
    // The same as FindType and RegisterNew, with the registry lock held.
    int FindUnlocked(int type, const char* def);
    int LookUpUnlocked(const char* def, int type);
    int RegisterUnlocked(ISerBase* device);
    int IndexOfType(int type) const;
};

#endif
