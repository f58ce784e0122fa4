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

    // Who may open the slave besides the bridge's user: its group and mode,
    // each -1 to keep what the system gives.
    struct Access {
        long group = -1;
        long mode = -1;
    };

    // Makes the pair, gives the slave `access` and points `link` at it:
    // EXIT_OK, or the status and `*error`.
    int Create(const std::string& link, const Access& access, std::string* error);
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
