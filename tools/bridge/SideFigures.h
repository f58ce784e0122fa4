#ifndef TQSER_TOOL_SIDEFIGURES_H
#define TQSER_TOOL_SIDEFIGURES_H

#include <string>
#include <vector>

// What a bridge's side tells of its clients and of the bytes it carried,
// for the web side's page and figures.
struct CClientView {
    std::string address;
    long long sinceMs = 0;  // Unix time
    unsigned long long toLine = 0;
    unsigned long long fromLine = 0;
    bool web = false;  // a browser's console
};

struct CSideFigures {
    unsigned long long toLine = 0;
    unsigned long long fromLine = 0;
    unsigned long long dropped = 0;  // from the line, lost with a client that went before it had them
    unsigned long long settingsChanges = 0;
    std::vector<CClientView> clients;
};

#endif
