#include "ProcStat.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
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
