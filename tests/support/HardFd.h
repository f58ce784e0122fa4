#ifndef TQSER_TEST_HARDFD_H
#define TQSER_TEST_HARDFD_H

#include <vector>

// Entries of /proc/self/fd: equal before and after a run means the run left
// no descriptor behind.
int HardCountOpenFds();

// Raises the soft descriptor limit towards `wanted` (at most the hard
// limit) and occupies every free descriptor below `below`, so that whatever
// is opened next gets a number of at least `below`. Everything goes back when
// it is destroyed.
class HardHighFds {
public:
    HardHighFds(int below, int wanted = 20000);
    ~HardHighFds();
    HardHighFds(const HardHighFds&) = delete;
    HardHighFds& operator=(const HardHighFds&) = delete;

    bool Ok() const { return m_ok; }

private:
    std::vector<int> m_fillers;
    unsigned long long m_oldSoft = 0;
    bool m_raised = false;
    bool m_ok = false;
};

#endif
