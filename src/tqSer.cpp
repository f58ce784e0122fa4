#include "ISerManager.h"
#include "SerManager.h"
#include "SysUtil.h"

namespace {

const char MODULE_NOTE[] = "tqSer.so for ISerBase, support COM, DIO, Net and USB";

// At load, before the host can open anything more: standard streams it
// closed are held, so that no later file of the host's becomes our output.
__attribute__((constructor)) void HoldClosedStdio()
{
    tq::HoldStdio();
}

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
