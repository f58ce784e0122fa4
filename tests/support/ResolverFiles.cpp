/*
 * Gives the process name lookups that do not depend on the machine: private mount and host-name
 * namespaces, with small hosts, services and nsswitch.conf files laid over /etc.
 * UseOwnResolverFiles runs the set-up once and remembers its outcome. NamesResolve tries that
 * first and, if it fails, probes whether the system's own files give the few answers it checks. A
 * set-up that fails midway is not undone: namespaces and mounts made by then remain.
 */
#include "ResolverFiles.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

const char* const OWN_HOST_NAME = "tqserhost";
const char* const OWN_HOST_CANONICAL = "tqserhost.test";
const char* const IPV6_ONLY_HOST = "v6only.test";
const char* const OWN_HOST_ADDRESS = "127.0.1.1";

namespace {

// Scratch space in memory for the overlay's upper layer and work directory.
const char* const SCRATCH = "/tmp";

std::string Failed(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

bool WriteFile(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered text may reach the file only at fclose, so a full tmpfs can show up here; the file
    // is closed even after a short write.
    return std::fclose(f) == 0 && ok;
}

bool SetUp(std::string* why)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) {
        *why = Failed("unshare(CLONE_NEWNS | CLONE_NEWUTS)");
        return false;
    }
    // Before any mount: nothing may propagate back to the system's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = Failed("making / private (in a chroot, / must be a mount point)");
        return false;
    }
    // The new UTS namespace keeps this name from the machine; the hosts text below lists the same
    // name, so it resolves.
    if (sethostname(OWN_HOST_NAME, std::strlen(OWN_HOST_NAME)) != 0) {
        *why = Failed("sethostname");
        return false;
    }
    if (mount("tqser-resolver", SCRATCH, "tmpfs", 0, "mode=0700,size=1m") != 0) {
        *why = Failed("mounting a tmpfs");
        return false;
    }
    // An overlay needs its upper and work directories on one filesystem, hence both in the tmpfs.
    const std::string upper = std::string(SCRATCH) + "/upper";
    const std::string work = std::string(SCRATCH) + "/work";
    if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0) {
        *why = Failed("mkdir in the tmpfs");
        return false;
    }
    const char* const names[] = {"hosts", "services", "nsswitch.conf"};
    // Paired with names by index. In hosts the first name after an address is the canonical one
    // and the next an alias; "hosts: files" keeps lookups away from DNS.
    const std::string texts[] = {
        std::string("127.0.0.1\tlocalhost\n") + OWN_HOST_ADDRESS + "\t" + OWN_HOST_CANONICAL + " " +
            OWN_HOST_NAME + "\nfd00::1\t" + IPV6_ONLY_HOST + "\n",
        "http\t\t80/tcp\n",
        "hosts: files\nservices: files\n",
    };
    for (int i = 0; i < 3; ++i) {
        if (!WriteFile(upper + "/" + names[i], texts[i])) {
            *why = Failed("writing the resolver files");
            return false;
        }
    }
    // The overlay also covers files that the system lacks; where overlays
    // are not available, files that exist are covered one by one.
    const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
        // Taken now, because the bind mounts below may overwrite errno.
        const std::string overlay = Failed("overlay on /etc");
        for (const char* name : names) {
            // A bind mount needs an existing target, so a file missing from /etc ends the fallback
            // here.
            const std::string source = upper + "/" + name;
            const std::string target = std::string("/etc/") + name;
            if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                *why = overlay + "; " + Failed(("bind mount on " + target).c_str());
                return false;
            }
        }
    }
    // The mounts above hold the tmpfs; the process gets its /tmp back.
    umount2(SCRATCH, MNT_DETACH);
    return true;
}

}  // namespace

bool UseOwnResolverFiles(std::string* why)
{
    // Initialized before ok, whose initializer writes to it; later calls repeat the first result
    // instead of stacking mounts again.
    static std::string reason;
    static const bool ok = SetUp(&reason);
    *why = reason;
    return ok;
}

bool NamesResolve(std::string* why)
{
    std::string own;
    if (UseOwnResolverFiles(&own))
        return true;
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    // The result lives in static storage that the later gethostbyname may overwrite, so the
    // address is copied out; a failed lookup leaves 0, which never matches 127.0.0.1.
    const hostent* local = gethostbyname("localhost");
    in_addr_t address = 0;
    if (local != nullptr && local->h_addrtype == AF_INET && local->h_addr_list[0] != nullptr)
        std::memcpy(&address, local->h_addr_list[0], sizeof address);
    const bool localhost = ntohl(address) == 0x7F000001u;
    const servent* http = getservbyname("http", nullptr);
    // s_port holds network byte order: the bytes 00 50 become 80 after ntohs.
    const bool service = http != nullptr && ntohs(static_cast<uint16_t>(http->s_port)) == 80;
    const bool self = gethostbyname(name) != nullptr;
    if (localhost && service && self)
        return true;
    *why = "no resolver files of the test's own (" + own + "), and this system's do not give";
    if (!localhost)
        *why += " localhost=127.0.0.1";
    if (!service)
        *why += " http=80";
    if (!self)
        *why += std::string(" the machine's name ") + name;
    return false;
}
