/*
 * Exports unmangled C entry points: three return fixed facts about the module, and two pass
 * manager creation and release on to CSerManager's static functions.
 */
#include "ISerManager.h"
#include "SerManager.h"

namespace {

const char MODULE_NOTE[] = "tqSer.so for ISerBase, support COM, DIO, Net and USB";

}  // namespace

extern "C" {

TQSER_API int DllType()
{
    return 0;
}

TQSER_API const char* DllNote()
{
    return MODULE_NOTE;
}

TQSER_API int DllVersion()
{
    return 1;
}

TQSER_API ISerManager* GetSerManager()
{
    return CSerManager::GetInstance();
}

TQSER_API void FreeSerManager()
{
    CSerManager::FreeInstance();
}

}
