#ifndef TQSER_TOOL_BRIDGEPTY_H
#define TQSER_TOOL_BRIDGEPTY_H

#include <string>

// The pseudo-terminal and its link. The bridge never opens the slave: its
// master then tells whether a program holds the slave (POLLHUP once the
// last one closed it), and inotify tells when one opens it.
class LinkedPty {
public:
    LinkedPty() = default;
    ~LinkedPty();
    LinkedPty(const LinkedPty&) = delete;
    LinkedPty& operator=(const LinkedPty&) = delete;

    // Makes the pair and points `link` at its slave: EXIT_OK, or the status
    // and `*error`.
    int Create(const std::string& link, std::string* error);
    int Master() const { return m_master; }
    // Readable when a program has opened the slave; -1 without inotify.
    int Watch() const { return m_watch; }
    const std::string& SlavePath() const { return m_slavePath; }

private:
    int m_master = -1;
    int m_watch = -1;
    std::string m_slavePath;
    std::string m_link;
};

#endif
