#ifndef TQSER_TOOL_LIBRARYCALL_H
#define TQSER_TOOL_LIBRARYCALL_H

#include <dlfcn.h>

// One call of a library the tool loads with dlopen when an option first
// needs it (TLS, HTTP, crypt): false when the library lacks it.
template <typename F>
bool TakeLibraryCall(void* lib, const char* name, F* out)
{
    *out = reinterpret_cast<F>(dlsym(lib, name));
    return *out != nullptr;
}

#endif
