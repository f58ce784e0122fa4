#ifndef TQSER_TOOLS_FILETYPE_H
#define TQSER_TOOLS_FILETYPE_H

#include "FileStat.h"

// The type bits of what `path` names (links followed); 0 when it cannot be
// read.
inline unsigned FileMode(const char* path)
{
    compat::FileStat st;
    return compat::StatPath(path, &st) == 0 ? st.st_mode : 0;
}

// The same for an open descriptor.
inline unsigned FdMode(int fd)
{
    compat::FileStat st;
    return compat::StatFd(fd, &st) == 0 ? st.st_mode : 0;
}

// The same for `path` itself, a link not followed; 0 when nothing is there.
inline unsigned LinkMode(const char* path)
{
    compat::FileStat st;
    return compat::StatLink(path, &st) == 0 ? st.st_mode : 0;
}

inline bool IsCharDevice(const char* path)
{
    return S_ISCHR(FileMode(path));
}

inline bool IsDirectory(const char* path)
{
    return S_ISDIR(FileMode(path));
}

#endif
