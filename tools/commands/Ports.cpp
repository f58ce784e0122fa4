// ports: the serial nodes of the machine and what sysfs knows of them.
#include "commands/Ports.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <tuple>
#include <map>
#include <set>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "FileStat.h"
#include "base/FileType.h"
#include "base/Options.h"
#include "base/Report.h"
#include "commands/Table.h"
#include "line/Definition.h"
#include "line/Devices.h"

// Older headers lack it; the kernel has had it since 3.8.
#ifndef TIOCGEXCL
#define TIOCGEXCL _IOR('T', 0x40, int)
#endif

namespace {

const char PORTS_USAGE[] =
    "usage: tqser ports [--dev DIR] [--sys DIR]\n"
    "Lists the serial character devices under /dev (ttyS*, ttyUSB*, ttyACM*,\n"
    "ttyAMA*, ttyXRUSB*, any tty<Upper...><digits>, ttymxc*, ESL*, RS485*,\n"
    "rfcomm*) and the links there that lead to pseudo-terminals (as bridge\n"
    "--pty makes them), each with its class, the identifier that its usual\n"
    "definition NAME:9600,N,8,1 (pts/N:9600,N,8,1 for a link) carries in the\n"
    "module and, for USB converters, the vendor:product, serial number and\n"
    "product name from sysfs and the names under /dev/serial/by-id that point\n"
    "at it; then the driver bound to it from sysfs, and HELD: locked when\n"
    "another program holds the lock this tool takes, exclusive when it made\n"
    "the node exclusive (TIOCEXCL: opening it fails), ? when it cannot be told.\n"
    "No line is disturbed to tell: the lock is read from the kernel's lock\n"
    "table, and only a node that another program is seen to hold open (all\n"
    "of them for root, this user's otherwise) is opened, never set, and\n"
    "closed at once; rfcomm nodes, which opening would connect, never.\n"
    "A ttyS node without a UART behind it is left out.\n"
    "  --dev DIR   list DIR instead of /dev (and DIR/serial/by-id)\n"
    "  --sys DIR   read DIR instead of /sys\n";

// A USB device's attributes sit a few directories above the tty's device.
const int MAX_USB_DEPTH = 6;
// A UART's driver: above the serial core's port and ctrl devices.
const int MAX_CORE_DEPTH = 3;

bool IsDigits(const std::string& text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::size_t DigitsStart(const std::string& name)
{
    std::size_t d = name.size();
    while (d > 0 && std::isdigit(static_cast<unsigned char>(name[d - 1])))
        --d;
    return d;
}

bool IsSerialNodeName(const std::string& name)
{
    static const char* const PREFIXES[] = {"ttymxc", "ESL", "RS485", "rfcomm"};
    for (const std::string prefix : PREFIXES)
        if (name.compare(0, prefix.size(), prefix) == 0 && IsDigits(name.substr(prefix.size())))
            return true;
    const std::size_t digits = DigitsStart(name);
    if (digits == name.size() || digits == 0)
        return false;
    const std::string stem = name.substr(0, digits);
    // tty followed by an upper-case letter: ttyS, ttyUSB, ttyACM, ttyAMA, ...;
    // this leaves out the consoles tty1.. and the legacy pty slaves ttyp0...
    if (stem.size() < 4 || stem.compare(0, 3, "tty") != 0 || !std::isupper(static_cast<unsigned char>(stem[3])))
        return false;
    return std::all_of(stem.begin() + 3, stem.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

// ttyS2 before ttyS10, whatever the number of digits.
bool NodeOrder(const std::string& a, const std::string& b)
{
    auto key = [](const std::string& s) {
        const std::size_t d = DigitsStart(s);
        std::string number = s.substr(d);
        number.erase(0, std::min(number.find_first_not_of('0'), number.size()));
        return std::make_tuple(s.substr(0, d), number.size(), number);
    };
    return key(a) < key(b);
}

std::vector<std::string> SerialNodes(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    // readdir64: the 32-bit form fails with EOVERFLOW on large inode numbers.
    while (dirent64* e = readdir64(d)) {
        const std::string name = e->d_name;
        if (IsSerialNodeName(name) && IsCharDevice((dir + "/" + name).c_str()))
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end(), NodeOrder);
    return names;
}

// Attributes are short; a file that claims more is not one.
const std::size_t MAX_ATTRIBUTE = 4096;

// The first line of a sysfs attribute; empty when there is none. Only a
// regular file is read, without waiting and at most a page of it: a FIFO
// or a device node in its place must neither hang nor flood the tool.
std::string Attribute(const std::string& path)
{
    // Opening a node may act on its device: none is opened.
    if (!S_ISREG(FileMode(path.c_str())))
        return "";
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buf[MAX_ATTRIBUTE];
    ssize_t n = -1;
    if (S_ISREG(FdMode(fd)))
        n = read(fd, buf, sizeof buf);
    close(fd);
    const std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    return text.substr(0, text.find('\n'));
}

std::string RealPath(const std::string& path)
{
    char* real = realpath(path.c_str(), nullptr);
    const std::string resolved = real != nullptr ? real : "";
    std::free(real);
    return resolved;
}

// What sysfs knows of a node.
struct NodeInfo {
    bool noUart = false;  // a ttyS port whose UART type is "unknown"
    std::string usb = "-";
    std::string serial = "-";
    std::string product = "-";
};

NodeInfo Inspect(const std::string& sys, const std::string& name)
{
    NodeInfo info;
    const std::string tty = sys + "/class/tty/" + name;
    info.noUart = name.compare(0, 4, "ttyS") == 0 && Attribute(tty + "/type") == "0";
    std::string dir = RealPath(tty + "/device");
    for (int depth = 0; !dir.empty() && depth < MAX_USB_DEPTH; ++depth) {
        const std::string vendor = Attribute(dir + "/idVendor");
        if (!vendor.empty()) {
            info.usb = vendor + ":" + Attribute(dir + "/idProduct");
            const std::string serial = Attribute(dir + "/serial");
            const std::string product = Attribute(dir + "/product");
            info.serial = serial.empty() ? "-" : serial;
            info.product = product.empty() ? "-" : product;
            break;
        }
        dir = dir.substr(0, dir.rfind('/'));
    }
    return info;
}

// The driver bound to a node's device (ftdi_sio, cdc_acm, serial8250);
// "-" for a node without one, a virtual terminal or a pseudo-terminal.
// Newer kernels put the serial core's own port and ctrl devices between
// a UART and its tty: their drivers name no hardware, the one above does.
std::string Driver(const std::string& sys, const std::string& name)
{
    std::string dir = RealPath(sys + "/class/tty/" + name + "/device");
    for (int depth = 0; !dir.empty() && depth < MAX_CORE_DEPTH; ++depth) {
        char target[PATH_MAX];
        const ssize_t n = readlink((dir + "/driver").c_str(), target, sizeof target - 1);
        if (n <= 0)
            return "-";
        const std::string link(target, static_cast<std::size_t>(n));
        if (link.find("/bus/serial-base/") == std::string::npos)
            return link.substr(link.rfind('/') + 1);
        dir = dir.substr(0, dir.rfind('/'));
    }
    return "-";
}

// Bounds of the walk through /proc: a board's processes and descriptors.
const int MAX_PROCESSES = 4096;
const int MAX_FDS_PER_PROCESS = 4096;

// The nodes under /dev that other processes hold open, by the paths their
// descriptors show: every process's for root, this user's otherwise.
std::set<std::string> NodesHeldOpen()
{
    std::set<std::string> held;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return held;
    const std::string self = std::to_string(getpid());
    int processes = 0;
    for (dirent* e = readdir(proc); e != nullptr && processes < MAX_PROCESSES; e = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0])) || self == e->d_name)
            continue;
        ++processes;
        const std::string fds = std::string("/proc/") + e->d_name + "/fd";
        DIR* d = opendir(fds.c_str());
        if (d == nullptr)
            continue;
        int count = 0;
        for (dirent* f = readdir(d); f != nullptr && count < MAX_FDS_PER_PROCESS; f = readdir(d), ++count) {
            char target[PATH_MAX];
            const ssize_t n = readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n > 5 && std::strncmp(target, "/dev/", 5) == 0)
                held.insert(std::string(target, static_cast<std::size_t>(n)));
        }
        closedir(d);
    }
    closedir(proc);
    return held;
}

// Whether the kernel's lock table has a lock on the node's inode: its
// entries name a file by "MAJOR:MINOR:INODE" (the first two in hex).
bool LockedInTable(const std::string& path)
{
    compat::FileStat st;
    if (compat::StatPath(path.c_str(), &st) != 0)
        return false;
    char want[64];
    std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string word; locks >> word;)
        if (word == want)
            return true;
    return false;
}

// Whether another program holds the node: "locked" when it holds the lock
// the tool takes, "exclusive" when TIOCEXCL makes opening it fail (root
// opens past it, so the flag is asked too), "-" when neither is seen. A
// node is opened only when another program has it open already: a first
// open would raise DTR and RTS, its close drop them (a board's reset).
std::string Held(const std::string& path, const std::set<std::string>& heldOpen)
{
    const std::string node = RealPath(path);
    const bool locked = LockedInTable(path);
    // Opening an rfcomm node makes its Bluetooth connection.
    if (heldOpen.count(node) == 0 || node.compare(node.rfind('/') + 1, 6, "rfcomm") == 0)
        return locked ? "locked" : "-";
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int exclusive = fd < 0 && errno == EBUSY ? 1 : 0;
    // Root opens past the flag: without the kernel's answer (an emulator
    // that does not pass the request on) it cannot be told; a node that is
    // no terminal has no such flag.
    const bool asked = fd < 0 || !isatty(fd) || ioctl(fd, TIOCGEXCL, &exclusive) == 0;
    if (fd >= 0)
        close(fd);
    if (!asked)
        return locked ? "locked" : "?";
    if (exclusive != 0)
        return locked ? "locked,exclusive" : "exclusive";
    return locked ? "locked" : "-";
}

// Links in DIR that lead to pseudo-terminal slaves, by name, each with its
// definition. Links through /proc (/dev/stdin and the like) lead to the
// terminal the tool itself runs on: left out.
std::map<std::string, std::string> PtyLinks(const std::string& dir)
{
    std::map<std::string, std::string> links;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return links;
    while (dirent64* e = readdir64(d)) {
        const std::string path = dir + "/" + e->d_name;
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<std::size_t>(n)).compare(0, 6, "/proc/") == 0)
            continue;
        const std::string node = RealPath(path);
        if (node.compare(0, 9, "/dev/pts/") != 0 || !IsDigits(node.substr(9)) ||
            !IsCharDevice(node.c_str()))
            continue;
        // The definition the tool makes of the link's path.
        std::string def;
        std::string error;
        if (ResolveNodePath(path, "9600,N,8,1", &def, &error))
            links[e->d_name] = def;
    }
    closedir(d);
    return links;
}

// Names under DIR/serial/by-id by node: their links end in the node's name.
std::map<std::string, std::string> ById(const std::string& dev)
{
    std::map<std::string, std::string> names;
    const std::string dir = dev + "/serial/by-id";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent64* e = readdir64(d)) {
        char target[PATH_MAX];
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string link(target, static_cast<std::size_t>(n));
        std::string& entry = names[link.substr(link.rfind('/') + 1)];
        entry += (entry.empty() ? "" : ",") + std::string(e->d_name);
    }
    closedir(d);
    return names;
}

}  // namespace

int RunPorts(Session& session, const Args& args)
{
    ParsedArgs parsed;
    const int early = ReadCommand("ports", PORTS_USAGE, session, args, CommandOptions("ports"), Positional::None, &parsed);
    if (early >= 0)
        return early;
    const std::string dir = parsed.Has("--dev") ? parsed.values["--dev"] : "/dev";
    const std::string sys = parsed.Has("--sys") ? parsed.values["--sys"] : "/sys";
    for (const auto& option : {std::make_pair("--dev", dir), std::make_pair("--sys", sys)})
        if (!IsDirectory(option.second.c_str()))
            return Fail("ports", "no directory '" + option.second + "' for " + option.first, EXIT_USAGE);
    kit::Module* module = session.Load();
    if (module == nullptr)
        return EXIT_FAILED;

    std::vector<Row> rows;
    std::multimap<int, std::string> byId;
    const std::map<std::string, std::string> links = ById(dir);
    const std::map<std::string, std::string> ptys = PtyLinks(dir);
    const std::set<std::string> heldOpen = NodesHeldOpen();
    for (const std::string& name : SerialNodes(dir)) {
        // A link with a node's name that leads to a pseudo-terminal is listed as a link.
        if (ptys.count(name) != 0)
            continue;
        const NodeInfo info = Inspect(sys, name);
        const std::string def = name + ":9600,N,8,1";
        int id = 0;
        std::string note;
        if (info.noUart || !Identify(*module, def, 0, &id, &note))
            continue;
        const auto link = links.find(name);
        rows.push_back({dir + "/" + name, ClassName(0, def, id), def, Hex32(id), std::to_string(id),
                        info.usb, info.serial, info.product,
                        link == links.end() ? "-" : link->second, Driver(sys, name),
                        Held(dir + "/" + name, heldOpen)});
        byId.emplace(id, name);
    }
    for (const auto& pty : ptys) {
        int id = 0;
        std::string note;
        if (!Identify(*module, pty.second, 0, &id, &note))
            continue;
        rows.push_back({dir + "/" + pty.first, ClassName(0, pty.second, id), pty.second, Hex32(id),
                        std::to_string(id), "-", "-", "-", "-", "-", Held(dir + "/" + pty.first, heldOpen)});
        byId.emplace(id, pty.first);
    }
    if (rows.empty()) {
        std::fprintf(session.Out(), "no serial nodes under %s\n", dir.c_str());
        return EXIT_OK;
    }
    PrintTable(session.Out(),
               {"NODE", "CLASS", "DEFINITION", "TYPE", "DECIMAL", "USB", "SERIAL", "PRODUCT",
                "BY-ID", "DRIVER", "HELD"},
               rows);
    PrintShared(session.Out(), byId, "nodes");
    return EXIT_OK;
}
