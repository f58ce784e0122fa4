#include "HardPty.h"

#include <termios.h>
#include <unistd.h>

#include "PtyPair.h"

HardPty::HardPty()
{
    std::string slave;
    m_master = OpenPtyMaster(&slave);
    if (m_master < 0)
        return;
    // Raw in both directions from the start: bytes pass unchanged even
    // before the device configures the line.
    termios tio;
    if (tcgetattr(m_master, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(m_master, TCSANOW, &tio);
    }
    m_def = PtyPair::DefOf(slave, "9600,N,8,1");
}

HardPty::~HardPty()
{
    if (m_master >= 0)
        close(m_master);
}
