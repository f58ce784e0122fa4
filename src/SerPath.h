#ifndef TQSER_SERPATH_H
#define TQSER_SERPATH_H

// Header-only: the module and the host tool both compile it, so that the
// node a serial device opens and the node the tool names cannot differ.
#include <cstdio>
#include <string>

namespace tq {

// Every port is a node under /dev, whatever its number: the name ttyS1 with
// the port 2 is /dev/ttyS12, the default name COM with the port 9600 is
// /dev/COM9600.
inline std::string SerNodePath(const char* name, int port)
{
    char path[64];
    std::snprintf(path, sizeof path, "/dev/%s%d", name, port);
    return path;
}

}  // namespace tq

#endif
