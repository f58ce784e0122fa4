/*
 * Opens a pseudo-terminal pair and turns a node path into a device definition. The constructor
 * gets the master, then opens the slave by the path that came with it and makes it raw; a failed
 * step leaves its message in the error text. The destructor closes both ends.
 */
#include "PtyPair.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace kit {

std::string NodeDefinition(const std::string& node, const std::string& settings)
{
    const std::string dev = "/dev/";
    // A node shorter than the prefix just compares unequal, so an empty one reaches the check
    // below.
    if (node.compare(0, dev.size(), dev) == 0)
        return node.substr(dev.size()) + ":" + settings;
    return node.empty() || node[0] == '/' ? "" : node + ":" + settings;
}

int OpenPtyMaster(std::string* slavePath, std::string* error)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char* name = nullptr;
    // The slave can be opened only after grantpt and unlockpt. The name is in a buffer ptsname may
    // reuse, hence the copy.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || (name = ptsname(master)) == nullptr) {
        *error = std::string("pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0)
            close(master);
        return -1;
    }
    *slavePath = name;
    return master;
}

PtyPair::PtyPair()
{
    m_master = OpenPtyMaster(&m_path, &m_error);
    if (m_master < 0)
        return;
    m_slave = open(m_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio;
    // Raw, so that the line discipline neither echoes nor translates while
    // no device has the line open.
    if (m_slave < 0 || tcgetattr(m_slave, &tio) != 0) {
        m_error = m_path + ": " + std::strerror(errno);
        return;
    }
    cfmakeraw(&tio);
    tcsetattr(m_slave, TCSANOW, &tio);
}

PtyPair::~PtyPair()
{
    CloseSlave();
    CloseMaster();
}

void PtyPair::CloseMaster()
{
    if (m_master >= 0)
        close(m_master);
    // Marks the end as closed, so that the destructor may follow an explicit close.
    m_master = -1;
}

void PtyPair::CloseSlave()
{
    if (m_slave >= 0)
        close(m_slave);
    m_slave = -1;
}

}  // namespace kit
