#ifndef TQSER_TOOL_REPORT_H
#define TQSER_TOOL_REPORT_H

#include <string>
#include <utility>

// Exit statuses of every subcommand.
enum Exit { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

// "tqser: <command>: <message>" on standard error; returns `status`.
int Fail(const char* command, const std::string& message, int status);

// The same line for what is not a failure: a warning, a connection.
// serve's lines start with the local time ("2027-01-04 12:00:00.123 ")
// unless standard error is the journal (JOURNAL_STREAM names it).
void Say(const char* command, const std::string& message);

// The wall clock in Unix milliseconds.
long long NowUnixMs();

// From the first call on, the last message said under each label (a
// serve line's "serve: NAME") is kept with its time, for the web page.
void KeepLastEvents();
// That message and its time; false when none was kept.
bool LastEvent(const std::string& label, std::string* message, long long* unixMs);

// The local time now in strftime's `format`, then its milliseconds:
// "12:00:00.123" for "%H:%M:%S".
std::string LocalTime(const char* format);

// What leads a command's or a serve line's lines ("bridge", "serve:
// tqser.conf:3"). Copies share one text, so that a serve line that a
// reload moved, or named, is named anew in every message of its pieces.
// The count of copies is a plain one, not std::shared_ptr's: that one
// imports a C library symbol younger than the oldest C library the armhf
// tool runs on. Copies live on the loop's thread only.
class CLabel {
public:
    CLabel(const char* text) : m_text(new Shared{text, 1}) {}
    CLabel(std::string text) : m_text(new Shared{std::move(text), 1}) {}
    CLabel(const CLabel& other) : m_text(other.m_text) { ++m_text->copies; }
    CLabel& operator=(const CLabel& other)
    {
        CLabel held(other);
        std::swap(m_text, held.m_text);
        return *this;
    }
    ~CLabel()
    {
        if (--m_text->copies == 0)
            delete m_text;
    }
    const char* c_str() const { return m_text->text.c_str(); }
    const std::string& Text() const { return m_text->text; }
    void Set(const std::string& text) const { m_text->text = text; }
    // A copy of the same label.
    bool SameAs(const CLabel& other) const { return m_text == other.m_text; }

private:
    struct Shared {
        std::string text;
        long copies;
    };
    Shared* m_text;
};

#endif
