#ifndef TQSER_TEST_HARDPTY_H
#define TQSER_TEST_HARDPTY_H

#include <string>

// A pseudo-terminal pair; the test keeps the master, the device opens the
// slave /dev/pts/N by the definition "pts/" + N + ":9600,N,8,1" (the name is
// "pts/" with all digits of N but the last, the port is the last digit).
class HardPty {
public:
    HardPty();
    ~HardPty();
    HardPty(const HardPty&) = delete;
    HardPty& operator=(const HardPty&) = delete;

    bool Ok() const { return m_master >= 0 && !m_def.empty(); }
    int Master() const { return m_master; }
    const std::string& Def() const { return m_def; }

private:
    int m_master = -1;
    std::string m_def;
};

#endif
