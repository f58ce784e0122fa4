#ifndef TQSER_KIT_MODULE_H
#define TQSER_KIT_MODULE_H

#include <string>
#include <vector>

#include "ISerManager.h"

namespace kit {

// The module as a host sees it: a file opened with the dynamic loader and its
// five entry points, found by name.
class Module {
public:
    Module() = default;
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Loads the file at `path`.
    bool Load(const std::string& path);
    // Loads the first of `candidates` that loads; on failure `Error()` names
    // every file that was tried and why.
    bool LoadFirst(const std::vector<std::string>& candidates);
    const std::string& Path() const { return m_path; }
    const std::string& Error() const { return m_error; }

    int Type() const { return m_type(); }
    int Version() const { return m_version(); }
    const char* Note() const { return m_note(); }
    ISerManager* Manager() const { return m_getManager(); }
    void FreeManager() const { m_freeManager(); }

private:
    void* m_handle = nullptr;
    std::string m_path;
    std::string m_error;
    PFN_DllType m_type = nullptr;
    PFN_DllNote m_note = nullptr;
    PFN_DllVersion m_version = nullptr;
    PFN_GetSerManager m_getManager = nullptr;
    PFN_FreeSerManager m_freeManager = nullptr;
};

// The module's file name.
extern const char MODULE_FILE[];

// The directory of the running program, "." when unknown.
std::string ExeDir();

}  // namespace kit

#endif
