#ifndef TQSER_TEST_STDOUTCAPTURE_H
#define TQSER_TEST_STDOUTCAPTURE_H

#include <string>

// Redirects the process's standard output (descriptor 1 and stdout) into a
// temporary file while it lives; Take() returns what was written so far.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string Take();

private:
    int m_saved = -1;
    int m_file = -1;
};

#endif
