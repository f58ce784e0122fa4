#ifndef TQSER_TOOL_MODULE_H
#define TQSER_TOOL_MODULE_H

#include <string>
#include <vector>

#include "ISerManager.h"

// The module as a host sees it: a file opened with the dynamic loader and its
// five entry points, found by name.
class Module {
public:
    Module() = default;
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Loads `path`, or when it is empty the first candidate that loads.
    // On failure `Error()` names every file that was tried and why.
    bool Load(const std::string& path);
    const std::string& Path() const { return m_path; }
    const std::string& Error() const { return m_error; }

    int Type() const { return m_type(); }
    int Version() const { return m_version(); }
    const char* Note() const { return m_note(); }
    ISerManager* Manager() const { return m_getManager(); }
    void FreeManager() const { m_freeManager(); }

    // Where the tool looks when no path is given, in this order.
    static std::vector<std::string> Candidates();

private:
    bool LoadFile(const std::string& path);

    void* m_handle = nullptr;
    std::string m_path;
    std::string m_error;
    PFN_DllType m_type = nullptr;
    PFN_DllNote m_note = nullptr;
    PFN_DllVersion m_version = nullptr;
    PFN_GetSerManager m_getManager = nullptr;
    PFN_FreeSerManager m_freeManager = nullptr;
};

#endif
