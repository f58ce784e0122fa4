/*
 * Detaches the caller into a new network namespace, then configures loopback through a shell
 * command, which inherits that namespace; this order keeps the host's own routes untouched.
 */
#include "NetNamespace.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool EnterPrivateNetwork(std::string* why)
{
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    const int rc = std::system("ip link set lo up && ip route add default dev lo");
    if (rc != 0) {
        *why = "setting up loopback and its default route failed (status " + std::to_string(rc) + ")";
        return false;
    }
    return true;
}
