#ifndef TQSER_TOOLS_FILETYPE_H
#define TQSER_TOOLS_FILETYPE_H

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The type bits of what `path` names (links followed); 0 when it cannot be
// read.
// The C library's stat is a GLIBC_2.33 symbol, which the loader of older
// systems refuses, and the 32-bit form fails with EOVERFLOW on large inode
// numbers; on 32-bit ARM the tool asks the kernel for the 64-bit record
// directly (its layout is the C library's struct stat64 there).
inline unsigned FileMode(const char* path)
{
#if defined(__arm__) && defined(SYS_stat64)
    struct stat64 st;
    return syscall(SYS_stat64, path, &st) == 0 ? st.st_mode : 0;
#else
    struct stat st;
    return stat(path, &st) == 0 ? st.st_mode : 0;
#endif
}

// The same for an open descriptor.
inline unsigned FdMode(int fd)
{
#if defined(__arm__) && defined(SYS_fstat64)
    struct stat64 st;
    return syscall(SYS_fstat64, fd, &st) == 0 ? st.st_mode : 0;
#else
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_mode : 0;
#endif
}

// The same for `path` itself, a link not followed; 0 when nothing is there.
inline unsigned LinkMode(const char* path)
{
#if defined(__arm__) && defined(SYS_lstat64)
    struct stat64 st;
    return syscall(SYS_lstat64, path, &st) == 0 ? st.st_mode : 0;
#else
    struct stat st;
    return lstat(path, &st) == 0 ? st.st_mode : 0;
#endif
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
