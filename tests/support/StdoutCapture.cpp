/*
 * Swaps descriptor 1 for an unlinked temporary file and restores it on destruction. stdout is
 * flushed before each switch and each Take, so buffered text lands on the right side.
 */
#include "StdoutCapture.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

StdoutCapture::StdoutCapture()
{
    std::fflush(stdout);
    char path[] = "/tmp/tqser-stdout-XXXXXX";
    m_file = mkstemp(path);
    if (m_file >= 0)
        unlink(path);
    m_saved = dup(1);
    dup2(m_file, 1);
}

StdoutCapture::~StdoutCapture()
{
    std::fflush(stdout);
    dup2(m_saved, 1);
    close(m_saved);
    close(m_file);
}

std::string StdoutCapture::Take()
{
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    off_t pos = 0;
    ssize_t n;
    while ((n = pread(m_file, buf, sizeof buf, pos)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        pos += n;
    }
    // Truncating leaves the shared file offset where it was; without the rewind, the next output
    // would follow a gap of zero bytes.
    ftruncate(m_file, 0);
    lseek(m_file, 0, SEEK_SET);
    return out;
}
