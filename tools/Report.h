#ifndef TQSER_TOOL_REPORT_H
#define TQSER_TOOL_REPORT_H

#include <memory>
#include <string>

// Exit statuses of every subcommand.
enum Exit { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

// "tqser: <command>: <message>" on standard error; returns `status`.
int Fail(const char* command, const std::string& message, int status);

// The same line for what is not a failure: a warning, a connection.
void Say(const char* command, const std::string& message);

// What leads a command's or a serve line's lines ("bridge", "serve:
// tqser.conf:3"). Copies share one text, so that a serve line that a
// reload moved, or named, is named anew in every message of its pieces.
class CLabel {
public:
    CLabel(const char* text) : m_text(std::make_shared<std::string>(text)) {}
    CLabel(std::string text) : m_text(std::make_shared<std::string>(std::move(text))) {}
    const char* c_str() const { return m_text->c_str(); }
    const std::string& Text() const { return *m_text; }
    void Set(const std::string& text) const { *m_text = text; }
    // A copy of the same label.
    bool SameAs(const CLabel& other) const { return m_text == other.m_text; }

private:
    std::shared_ptr<std::string> m_text;
};

#endif
