/*
 * Opens a module with the dynamic loader and finds its entry points by name, as a host would.
 * LoadFirst hands each existing candidate to Load, which keeps the handle only when all the
 * symbols resolve. The accessors call through the resolved pointers, so a load must have succeeded
 * first, and nothing obtained from the module may be used after the destructor unloads it.
 */
#include "Module.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

namespace kit {

const char MODULE_FILE[] = "tqSer.so";

namespace {

template <typename Fn>
bool Resolve(void* handle, const char* name, Fn* fn, std::string* error)
{
    *fn = reinterpret_cast<Fn>(dlsym(handle, name));
    if (*fn == nullptr)
        *error = std::string("the module exports no ") + name;
    return *fn != nullptr;
}

}  // namespace

std::string ExeDir()
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    // readlink does not terminate the buffer, so the length comes from its result.
    std::string path(buf, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

Module::~Module()
{
    if (m_handle != nullptr)
        dlclose(m_handle);
}

bool Module::LoadFirst(const std::vector<std::string>& candidates)
{
    std::string tried;
    for (const std::string& candidate : candidates) {
        const bool exists = access(candidate.c_str(), F_OK) == 0;
        if (exists && Load(candidate))
            return true;
        // Takes up the message of the failed Load before the next attempt replaces it.
        tried += "\n  " + candidate + (exists ? ": " + m_error : ": no such file");
    }
    m_error = "no module found; tried:" + tried;
    return false;
}

bool Module::Load(const std::string& path)
{
    // RTLD_NOW: a module with a missing symbol fails here, not mid-command.
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
        const char* why = dlerror();
        m_error = why != nullptr ? why : "cannot be loaded";
        return false;
    }
    // The chain stops at the first missing symbol, so m_error names that one.
    if (Resolve(m_handle, "DllType", &m_type, &m_error) && Resolve(m_handle, "DllNote", &m_note, &m_error) &&
        Resolve(m_handle, "DllVersion", &m_version, &m_error) &&
        Resolve(m_handle, "GetSerManager", &m_getManager, &m_error) &&
        Resolve(m_handle, "FreeSerManager", &m_freeManager, &m_error)) {
        char* real = realpath(path.c_str(), nullptr);
        m_path = real != nullptr ? real : path;
        std::free(real);
        return true;
    }
    dlclose(m_handle);
    // Cleared so that the destructor does not close the handle again.
    m_handle = nullptr;
    return false;
}

}  // namespace kit
