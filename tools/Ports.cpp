// ports: the serial nodes of the machine and what sysfs knows of them.
#include "Ports.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <tuple>
#include <map>
#include <unistd.h>

#include "Cli.h"
#include "Devices.h"
#include "FileType.h"
#include "Report.h"
#include "Table.h"

namespace {

const char PORTS_USAGE[] =
    "usage: tqser ports [--dev DIR] [--sys DIR]\n"
    "Lists the serial character devices under /dev (ttyS*, ttyUSB*, ttyACM*,\n"
    "ttyAMA*, ttyXRUSB*, any tty<Upper...><digits>, ttymxc*, ESL*, RS485*,\n"
    "rfcomm*), each with its class, the identifier that its usual definition\n"
    "NAME:9600,N,8,1 carries in the module and, for USB converters, the\n"
    "vendor:product, serial number and product name from sysfs and the names\n"
    "under /dev/serial/by-id that point at it. A ttyS node without a UART\n"
    "behind it is left out.\n"
    "  --dev DIR   list DIR instead of /dev (and DIR/serial/by-id)\n"
    "  --sys DIR   read DIR instead of /sys\n";

// A USB device's attributes sit a few directories above the tty's device.
const int MAX_USB_DEPTH = 6;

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
    const int early = ReadCommand("ports", PORTS_USAGE, session, args, {{"--dev", true}, {"--sys", true}}, Positional::None, &parsed);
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
    for (const std::string& name : SerialNodes(dir)) {
        const NodeInfo info = Inspect(sys, name);
        const std::string def = name + ":9600,N,8,1";
        int id = 0;
        std::string note;
        if (info.noUart || !Identify(*module, def, 0, &id, &note))
            continue;
        const auto link = links.find(name);
        rows.push_back({dir + "/" + name, ClassName(0, def, id), def, Hex32(id), std::to_string(id), info.usb,
                        info.serial, info.product, link == links.end() ? "-" : link->second});
        byId.emplace(id, name);
    }
    if (rows.empty()) {
        std::fprintf(session.Out(), "no serial nodes under %s\n", dir.c_str());
        return EXIT_OK;
    }
    PrintTable(session.Out(),
               {"NODE", "CLASS", "DEFINITION", "TYPE", "DECIMAL", "USB", "SERIAL", "PRODUCT", "BY-ID"}, rows);
    PrintShared(session.Out(), byId, "nodes");
    return EXIT_OK;
}
