#include "ProcStat.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

long Switches(int pid)
{
    long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    for (dirent* e; dir != nullptr && (e = readdir(dir)) != nullptr;) {
        std::ifstream status(tasks + "/" + e->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                total += std::atol(line.substr(line.find(':') + 1).c_str());
    }
    if (dir != nullptr)
        closedir(dir);
    return total;
}

namespace {

// The fields of /proc/PID/stat after the name, from the state on; "" when
// it cannot be read.
std::string StatFields(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold spaces: the fields count from its end.
    const std::size_t name = text.rfind(')');
    return name != std::string::npos && name + 2 < text.size() ? text.substr(name + 2) : "";
}

}  // namespace

char ProcessState(int pid)
{
    const std::string fields = StatFields(pid);
    return fields.empty() ? 0 : fields[0];
}

long CpuMs(int pid)
{
    const std::string text = StatFields(pid);
    if (text.empty())
        return -1;
    std::istringstream fields(text);
    std::string field;
    // State, then ten more before utime and stime (fields 14 and 15).
    for (int i = 0; i < 11 && fields >> field; ++i)
        ;
    long user = -1;
    long system = -1;
    if (!(fields >> user >> system))
        return -1;
    return (user + system) * 1000 / sysconf(_SC_CLK_TCK);
}
