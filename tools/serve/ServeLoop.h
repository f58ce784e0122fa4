#ifndef TQSER_TOOL_SERVELOOP_H
#define TQSER_TOOL_SERVELOOP_H

#include <cstddef>
#include <vector>

#include "loop/Poller.h"

// What the loop steps: Watch adds the descriptors, the wait lasts at most
// WaitMs, Serve handles what the wait reported.
class IStepped {
public:
    virtual ~IStepped() = default;
    virtual void Watch(Poller& poller) = 0;
    virtual int WaitMs() const = 0;
    virtual void Serve(const Poller& poller) = 0;
};

// Many lines in one wait at the cost of the busy ones. A line that had
// nothing to do in a turn is parked: its descriptors go into an epoll set
// that the wait watches as one descriptor, so a poll does not walk every
// idle line's descriptors twice each time a busy line wakes. A parked line
// is woken by its descriptors or when its time is up, and stepped as
// before. A parked line is never served, so it closes and opens nothing:
// the set's entries always name the files they were made for.
class CServeLoop {
public:
    CServeLoop();
    ~CServeLoop();
    CServeLoop(const CServeLoop&) = delete;
    CServeLoop& operator=(const CServeLoop&) = delete;

    // The lines to step from now on, every one awake; the lines of the
    // previous set are woken first, so call it before any of them goes.
    void Set(const std::vector<IStepped*>& lines);
    void WakeAll();
    // Every line awake at the next Watch: one was given a descriptor
    // from outside its own turn (a browser's console).
    void WakeAllSoon() { m_wakeAll = true; }
    // Adds the awake lines' descriptors (and the set's) after those the
    // caller added.
    void Watch(Poller& poller);
    // After Watch: how long the wait may last, -1 for as long as it takes.
    int WaitMs() const { return m_waitMs; }
    void Serve(const Poller& poller);

private:
    struct Entry {
        IStepped* line = nullptr;
        bool parked = false;
        bool idle = false;
        // The slots of this turn's poll, while awake.
        std::size_t first = 0;
        std::size_t last = 0;
        // When a parked line is due, LLONG_MAX for never.
        long long dueUs = 0;
        std::vector<pollfd> registered;
    };

    bool Park(Entry& entry, Poller& poller, int waitMs, long long nowUs);
    bool Register(Entry& entry, const pollfd& want);
    void Wake(Entry& entry);
    void WakeReported();

    int m_epoll;
    std::vector<Entry> m_entries;
    int m_setSlot = -1;
    int m_waitMs = -1;
    bool m_wakeAll = false;
};

#endif
