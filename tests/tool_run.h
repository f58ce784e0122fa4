#ifndef TQSER_TEST_TOOL_RUN_H
#define TQSER_TEST_TOOL_RUN_H

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

#include "EchoPeer.h"

// Runs the built tqser as a child process (under the emulator in a cross
// build), feeding `input` on its standard input, with a hard deadline.
struct ToolResult {
    int status = -1;  // exit status; -1 when it did not exit normally
    bool timedOut = false;
    std::string out;
    std::string err;
};

// How the tool is started beyond its arguments: its working directory, and
// standard streams that it finds closed.
struct ToolStart {
    std::string cwd;
    bool noStdin = false;
    bool noStderr = false;
    // In a network namespace of its own with no interface up: every send
    // fails, nothing leaves.
    bool noNetwork = false;
    // Standard output opened on this file (/dev/full) instead of a pipe.
    std::string stdoutPath;
};

ToolResult RunTool(const std::vector<std::string>& args, const std::string& input = "", int deadlineMs = 60000,
                   const ToolStart& start = {});

// The tool's command line: the built tool (through the emulator of a cross
// build) and `args`.
std::vector<std::string> ToolCommand(const std::vector<std::string>& args);

// The tool running beside the test, for what has to be watched while it
// runs: output as it arrives, signals, a terminal. Every wait is bounded; a
// tool still running at the end is killed.
class ToolProcess {
public:
    ToolProcess() = default;
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Standard input a pipe the test writes, output and errors pipes; with
    // `terminal` (a pseudo-terminal slave path) the tool gets it as its
    // controlling terminal, standard input and output instead; with
    // `noNetwork` it runs as ToolStart::noNetwork says.
    bool Start(const std::vector<std::string>& args, const std::string& terminal = "", bool noNetwork = false);
    bool Write(const std::string& data);
    void CloseInput();
    // Collects output until `needle` appears in it or the time is up.
    bool WaitOut(const std::string& needle, int timeoutMs);
    bool WaitErr(const std::string& needle, int timeoutMs);
    const std::string& Out() const { return m_out; }
    const std::string& Err() const { return m_err; }
    void Signal(int sig);
    int Pid() const { return m_pid; }
    // The exit status; -1 when the tool did not end in time (it is killed).
    int Wait(int timeoutMs);

private:
    void Collect(int timeoutMs);

    int m_pid = -1;
    int m_in = -1;
    int m_outFd = -1;
    int m_errFd = -1;
    std::string m_out;
    std::string m_err;
};

// The far ends of the tool's tests answer in upper case, so that an
// answer is told from an echo of the line itself.
std::string Upper(std::string text);
kit::Answer UpperCase(int delayMs = 0, std::size_t closeAfter = 0);

// A fresh private directory for files a test makes, and its removal.
std::string MakeTempDir(const std::string& label);
void RemoveTree(const std::string& dir);

// A child the test forked itself, ended as a user ends it: SIGTERM, then
// SIGKILL after `timeoutMs`; its wait status.
int EndChild(pid_t pid, int timeoutMs);

// The lines of `text` that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle);

// Loopback TCP for the tests of the tools that listen: a port that was
// free a moment ago, a connected client (-1 on failure), reads that stop
// at `want` bytes, the end or the time, and one request that must come
// back in upper case.
int FreePort();
int Connect(int port, int receiveBuffer = 0);
// A server for the tools that dial out: a listener on 127.0.0.1:`port`
// (reused at once after an earlier one closed), -1 on failure; the
// connection it takes within the time, -1 when none came.
int ListenOn(int port);
int AcceptWithin(int listener, int timeoutMs);
std::string ReadSome(int fd, std::size_t want, int timeoutMs);
bool Exchange(int fd, const std::string& request);

#endif
