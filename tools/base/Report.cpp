#include "base/Report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <utility>

#include "FileStat.h"

std::string LocalTime(const char* format)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    char text[48];
    std::strftime(text, sizeof text, format, &local);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s.%03ld", text, now.tv_nsec / 1000000);
    return buf;
}

namespace {

// serve's own messages and those of its lines ("serve: tqser.conf:3").
bool IsServeLabel(const char* command)
{
    return std::strncmp(command, "serve", 5) == 0 && (command[5] == '\0' || command[5] == ':');
}

// Decimal digits up to a character that is not one; false for none.
bool Digits(const char** text, unsigned long long* value)
{
    const char* start = *text;
    *value = 0;
    for (; **text >= '0' && **text <= '9'; ++*text)
        *value = *value * 10 + static_cast<unsigned>(**text - '0');
    return *text != start;
}

// systemd names the journal's stream in JOURNAL_STREAM ("DEV:INODE") for a
// service whose standard error it is; the journal stamps lines itself.
bool JournalNamesStderr()
{
    const char* named = std::getenv("JOURNAL_STREAM");
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    if (named == nullptr || !Digits(&named, &dev) || *named++ != ':' || !Digits(&named, &ino) ||
        *named != '\0')
        return false;
    compat::FileStat st;
    return compat::StatFd(2, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

bool StderrIsJournal()
{
    // The stream is the same for the whole run: asked once.
    static const bool journal = JournalNamesStderr();
    return journal;
}

// "2027-01-04 12:00:00.123 ".
std::string EventStamp()
{
    return LocalTime("%Y-%m-%d %H:%M:%S") + " ";
}

struct Event {
    std::string message;
    long long unixMs;
};

// Only serve's web side asks; nothing is kept unless it does.
std::map<std::string, Event>* g_events = nullptr;

}  // namespace

long long NowUnixMs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void KeepLastEvents()
{
    if (g_events == nullptr)
        g_events = new std::map<std::string, Event>();
}

bool LastEvent(const std::string& label, std::string* message, long long* unixMs)
{
    if (g_events == nullptr)
        return false;
    const auto found = g_events->find(label);
    if (found == g_events->end())
        return false;
    *message = found->second.message;
    *unixMs = found->second.unixMs;
    return true;
}

int Fail(const char* command, const std::string& message, int status)
{
    Say(command, message);
    return status;
}

void Say(const char* command, const std::string& message)
{
    // A service's events read anywhere but in the journal need their time.
    const std::string stamp = IsServeLabel(command) && !StderrIsJournal() ? EventStamp() : "";
    std::fflush(nullptr);
    std::fprintf(stderr, "%stqser: %s%s%s\n", stamp.c_str(), command, *command ? ": " : "",
                 message.c_str());
    if (g_events != nullptr)
        (*g_events)[command] = Event{message, NowUnixMs()};
}
