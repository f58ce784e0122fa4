#ifndef TQSER_ISERMANAGER_H
#define TQSER_ISERMANAGER_H

#include "ISerBase.h"

// Hands out devices by definition string and type identifier: a request
// yields the first registered device whose identifier matches it now, so
// the same identifier yields the same device while no settings change.
// A device whose settings change (SetDef, Open, SetPort) answers to its new
// identifier, ahead of a device registered after it that carries the same
// one. The manager owns them all.
class TQSER_API ISerManager {
public:
    // The registered device that `type` (or, for serial classes, `def`)
    // names, else a new one made from `def` (or from the port in `type`'s
    // low 16 bits when `def` is null) and registered. Null for SER_KIND_USB.
    // Opens nothing, never blocks on I/O; safe from any number of threads.
    virtual ISerBase* GetSer(const char* def, int type) = 0;
};

extern "C" {
TQSER_API int DllType();            // 0
TQSER_API const char* DllNote();    // constant text, the same pointer each call
TQSER_API int DllVersion();         // 1
// The one manager, made on the first call; thread-safe.
TQSER_API ISerManager* GetSerManager();
// Destroys every device (last made first, none closed) and the manager;
// every device pointer is invalid afterwards. No device may be in use.
TQSER_API void FreeSerManager();
}

// For hosts that look the entry points up with dlsym.
typedef int (*PFN_DllType)();
typedef const char* (*PFN_DllNote)();
typedef int (*PFN_DllVersion)();
typedef ISerManager* (*PFN_GetSerManager)();
typedef void (*PFN_FreeSerManager)();

#endif
