/*
 * Builds the instance in four ordered steps, each relying on the one before; the first failure
 * ends the run with its errno text and leaves earlier steps in effect.
 */
#include "PrivateDevpts.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace {

bool Failed(const char* what, std::string* why)
{
    *why = std::string(what) + ": " + std::strerror(errno);
    return false;
}

}  // namespace

bool EnterPrivateDevpts(std::string* why)
{
    if (unshare(CLONE_NEWNS) != 0)
        return Failed("unshare(CLONE_NEWNS)", why);
    // Nothing mounted here reaches the machine's own namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Failed("making / private", why);
    // Without ptmxmode the instance's own ptmx node would have mode 0000, and the bind below puts
    // that node on /dev/ptmx.
    if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0)
        return Failed("mounting a new devpts instance", why);
    if (mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0)
        return Failed("binding its ptmx on /dev/ptmx", why);
    return true;
}
