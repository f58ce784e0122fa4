#ifndef TQSER_TEST_PTYLINE_H
#define TQSER_TEST_PTYLINE_H

#include <termios.h>

#include <cstddef>
#include <string>

#include "PtyPair.h"

// A serial line on the kit's pseudo-terminal pair, as the tests look at it:
// the master is the far end of the line, the pair's own slave descriptor
// reads the line settings back and keeps them alive between opens, and the
// device under test opens the slave by a definition from Def().
class PtyLine : public kit::PtyPair {
public:
    termios Attrs() const;
    bool SetAttrs(const termios& tio) const;

    bool WriteMaster(const std::string& data) const;
    // Reads from the master until `count` bytes came or `timeoutMs` passed.
    std::string ReadMaster(std::size_t count, int timeoutMs) const;
    // Waits until the slave's input queue holds `count` bytes.
    bool WaitSlaveInput(int count, int timeoutMs) const;
    // Bytes the master could read now, after a short settling wait.
    int MasterPending(int settleMs) const;
};

#endif
