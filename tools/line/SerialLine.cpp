#include "line/SerialLine.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

bool LockLine(int fd)
{
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

void ExcludeOthers(int fd)
{
    ioctl(fd, TIOCEXCL);
}

void UnlockLine(int fd)
{
    // The flag belongs to the terminal, not the descriptor: it would outlive
    // the tool while anyone else keeps the node open.
    ioctl(fd, TIOCNXCL);
}

bool SendBreak(int fd)
{
    return tcsendbreak(fd, 0) == 0;
}

void CLineAsFound::Take(int fd)
{
    if (m_known || tcgetattr(fd, &m_tio) != 0)
        return;
    m_known = true;
    m_modemKnown = ioctl(fd, TIOCMGET, &m_modem) == 0;
}

void CLineAsFound::PutBack(int fd) const
{
    if (!m_known)
        return;
    tcsetattr(fd, TCSADRAIN, &m_tio);
    if (!m_modemKnown)
        return;
    int on = m_modem & (TIOCM_DTR | TIOCM_RTS);
    int off = ~m_modem & (TIOCM_DTR | TIOCM_RTS);
    ioctl(fd, TIOCMBIS, &on);
    ioctl(fd, TIOCMBIC, &off);
}

bool ToggleModemLine(int fd, int bit, bool* on)
{
    int bits = 0;
    if (ioctl(fd, TIOCMGET, &bits) != 0)
        return false;
    *on = (bits & bit) == 0;
    return ioctl(fd, *on ? TIOCMBIS : TIOCMBIC, &bit) == 0;
}
