#include "HardPty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

HardPty::HardPty()
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
        return;
    const char* slave = ptsname(m_master);
    const char prefix[] = "/dev/pts/";
    if (!slave || std::strncmp(slave, prefix, sizeof prefix - 1) != 0)
        return;
    // Raw in both directions from the start: bytes pass unchanged even
    // before the device configures the line.
    termios tio;
    if (tcgetattr(m_master, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(m_master, TCSANOW, &tio);
    }
    m_def = std::string("pts/") + (slave + sizeof prefix - 1) + ":9600,N,8,1";
}

HardPty::~HardPty()
{
    if (m_master >= 0)
        close(m_master);
}
