#ifndef TQSER_SERMANAGER_H
#define TQSER_SERMANAGER_H

#include <vector>

#include "ISerManager.h"

// The single manager: creates devices on request, keeps them in a registry
// and destroys them all when it is freed. No lock: the host calls it from
// one thread at a time.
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
};

#endif
