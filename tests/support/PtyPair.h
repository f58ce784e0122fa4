#ifndef TQSER_TEST_PTYPAIR_H
#define TQSER_TEST_PTYPAIR_H

#include <termios.h>

#include <string>

// A pseudo-terminal pair standing in for a serial line. The test holds the
// master (the far end of the line) and a slave descriptor of its own, which
// reads the line settings back and keeps them alive between opens; the
// device under test opens the slave by a definition from Def().
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Ok() const { return m_master >= 0 && m_slave >= 0; }
    int Master() const { return m_master; }
    int Slave() const { return m_slave; }
    const std::string& SlavePath() const { return m_path; }

    // The definition that names the slave: for /dev/pts/12 it is
    // "pts/12:" + settings, the name pts/1 with the port digit 2.
    std::string Def(const std::string& settings) const;

    termios Attrs() const;
    bool SetAttrs(const termios& tio) const;

    bool WriteMaster(const std::string& data) const;
    // Reads from the master until `count` bytes came or `timeoutMs` passed.
    std::string ReadMaster(std::size_t count, int timeoutMs) const;
    // Waits until the slave's input queue holds `count` bytes.
    bool WaitSlaveInput(int count, int timeoutMs) const;
    // Bytes the master could read now, after a short settling wait.
    int MasterPending(int settleMs) const;

    void CloseMaster();

    // The definition of the node /dev/<prefix><number>: the last digit of
    // the number is the port, the digits before it end the name.
    static std::string NodeDef(const std::string& prefix, int number, const std::string& settings);
    // The definition of the slave /dev/pts/N; empty for any other path.
    static std::string DefOf(const std::string& slavePath, const std::string& settings);

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

// A pseudo-terminal master, close-on-exec and never the controlling
// terminal, with its slave unlocked; the slave's path goes to *slavePath.
// -1 when that fails.
int OpenPtyMaster(std::string* slavePath);

#endif
