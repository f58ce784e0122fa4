#ifndef TQSER_TEST_FDS_H
#define TQSER_TEST_FDS_H

// Looks at descriptors of this process from the outside.

#include <vector>

namespace fdtest {

// Entries of /proc/self/fd, less the directory's own: equal before and after
// a run means the run left no descriptor behind.
int OpenFdCount();
bool IsOpenFd(int fd);
bool IsCloseOnExec(int fd);
bool IsBlocking(int fd);
// The lowest free descriptor: unchanged across a call means the call left
// no descriptor behind.
int LowestFreeFd();
// An int socket option, -1 when it cannot be read.
int IntOpt(int fd, int level, int name);

// Raises the soft descriptor limit towards `wanted` (at most the hard limit)
// and occupies every free descriptor below `below`, so that whatever is
// opened next gets a number of at least `below`. Everything goes back when
// it is destroyed.
class LowFdFiller {
public:
    explicit LowFdFiller(int below, int wanted = 20000);
    ~LowFdFiller();
    LowFdFiller(const LowFdFiller&) = delete;
    LowFdFiller& operator=(const LowFdFiller&) = delete;

    // The hard limit leaves room above `below`: when false, the test cannot
    // run here.
    bool Possible() const { return m_possible; }
    // The limit is raised and the low descriptors are taken.
    bool Ok() const { return m_ok; }

private:
    std::vector<int> m_fillers;
    unsigned long long m_oldSoft = 0;
    bool m_raised = false;
    bool m_possible = false;
    bool m_ok = false;
};

}  // namespace fdtest

#endif
