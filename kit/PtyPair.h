#ifndef TQSER_KIT_PTYPAIR_H
#define TQSER_KIT_PTYPAIR_H

#include <string>

namespace kit {

// The definition of a serial node: its path under /dev, ":" and the line
// settings ("/dev/pts/12" or "pts/12" -> "pts/12:115200,N,8,1"; the module
// reads the name pts/1 and the port digit 2 and opens /dev/pts/12 again).
// Empty for an absolute path outside /dev.
std::string NodeDefinition(const std::string& node, const std::string& settings);

// A pseudo-terminal master, close-on-exec and never the controlling
// terminal, with its slave unlocked; -1 and *error on failure.
int OpenPtyMaster(std::string* slavePath, std::string* error);

// A pseudo-terminal pair standing in for a serial line. The owner holds the
// master (the far end of the line) and a raw slave descriptor of its own,
// which keeps the line settings and spares the master hang-ups before a
// device opens the slave and after it closes it.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Ok() const { return m_master >= 0 && m_slave >= 0; }
    const std::string& Error() const { return m_error; }
    int Master() const { return m_master; }
    int Slave() const { return m_slave; }
    const std::string& SlavePath() const { return m_path; }
    // The definition that opens the slave with `settings`.
    std::string Def(const std::string& settings) const { return NodeDefinition(m_path, settings); }

    // The far end goes away: whoever has the slave open sees a hang-up
    // once the pair's own slave is closed as well.
    void CloseMaster();
    void CloseSlave();

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
    std::string m_error;
};

}  // namespace kit

#endif
