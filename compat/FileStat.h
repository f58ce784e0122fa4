#ifndef TQSER_COMPAT_FILESTAT_H
#define TQSER_COMPAT_FILESTAT_H

// stat, fstat and lstat for the module and the tool alike. On 32-bit ARM
// the C library's are GLIBC_2.33 symbols, which older loaders refuse, and
// their 32-bit forms fail with EOVERFLOW on large inode numbers: there the
// kernel is asked for its 64-bit record directly (its layout is the C
// library's struct stat64). Elsewhere the C library's own calls.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace compat {

#if defined(__arm__) && defined(SYS_fstat64)
using FileStat = struct stat64;
inline int StatPath(const char* path, FileStat* st) { return static_cast<int>(syscall(SYS_stat64, path, st)); }
inline int StatLink(const char* path, FileStat* st) { return static_cast<int>(syscall(SYS_lstat64, path, st)); }
inline int StatFd(int fd, FileStat* st) { return static_cast<int>(syscall(SYS_fstat64, fd, st)); }
#else
using FileStat = struct stat;
inline int StatPath(const char* path, FileStat* st) { return stat(path, st); }
inline int StatLink(const char* path, FileStat* st) { return lstat(path, st); }
inline int StatFd(int fd, FileStat* st) { return fstat(fd, st); }
#endif

}  // namespace compat

#endif
