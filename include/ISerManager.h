#ifndef TQSER_ISERMANAGER_H
#define TQSER_ISERMANAGER_H

#include "ISerBase.h"

// Hands out devices by definition string and type identifier. The same
// identifier always yields the same device; the manager owns them all.
class TQSER_API ISerManager {
public:
    virtual ISerBase* GetSer(const char* def, int type) = 0;
};

extern "C" {
TQSER_API int DllType();
TQSER_API const char* DllNote();
TQSER_API int DllVersion();
TQSER_API ISerManager* GetSerManager();
TQSER_API void FreeSerManager();
}

// For hosts that look the entry points up with dlsym.
typedef int (*PFN_DllType)();
typedef const char* (*PFN_DllNote)();
typedef int (*PFN_DllVersion)();
typedef ISerManager* (*PFN_GetSerManager)();
typedef void (*PFN_FreeSerManager)();

#endif
