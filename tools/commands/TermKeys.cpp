/*
 * Holds the parts of the interactive terminal that need no terminal state: the key help, the steps
 * from one line setting to the next, and the running of an outside transfer program on the line.
 * The step functions take the present value and return the next, leaving it to the caller to set
 * it. Words splits a configured command, the caller may append a file name, and RunTransfer runs
 * the result and returns a sentence for the user.
 */
#include "commands/TermKeys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

const char TERM_KEYS[] =
    "keys after Ctrl-T:\n"
    "  q quit        Ctrl-Q quit, keeping the line's settings    ? this help\n"
    "  v show the settings      Ctrl-U / Ctrl-D speed up / down   Ctrl-B type a speed\n"
    "  Ctrl-I data bits   Ctrl-Y parity   Ctrl-J stop bits   Ctrl-F flow control\n"
    "  d toggle DTR   r toggle RTS   p pulse DTR   b send a break\n"
    "  Ctrl-S send a file   Ctrl-R receive files   Ctrl-T send Ctrl-T itself";

namespace {

// The speeds Ctrl-U and Ctrl-D step through.
const std::uint32_t SPEEDS[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

}  // namespace

// Relies on SPEEDS being in ascending order. A speed that is not in the table moves to its
// neighbour: 250000 goes up to 460800 and down to 230400. At the ends, 921600 up and 300 down stay
// as they are.
std::uint32_t NextSpeed(std::uint32_t now, bool up)
{
    if (up) {
        for (std::uint32_t speed : SPEEDS)
            if (speed > now)
                return speed;
        return now;
    }
    std::uint32_t lower = now;
    for (std::uint32_t speed : SPEEDS)
        if (speed < now)
            lower = speed;
    return lower;
}

// E gives O; S is last in ORDER, so the terminator after it leads back to N. A letter that is not
// in ORDER also gives N.
char NextParity(char now)
{
    static const char ORDER[] = "NEOMS";
    const char* at = std::strchr(ORDER, now);
    return at == nullptr || at[1] == '\0' ? 'N' : at[1];
}

LineFlow NextFlow(LineFlow now)
{
    return now == LineFlow::None ? LineFlow::RtsCts : now == LineFlow::RtsCts ? LineFlow::XonXoff : LineFlow::None;
}

// Splits at white space and knows no quoting: in a command, quotes are ordinary characters and do
// not hold words together.
std::vector<std::string> Words(const std::string& command)
{
    std::vector<std::string> words;
    std::stringstream in(command);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Takes words by value because argv points into these very strings, which must stay unchanged
// until the program has been started.
std::string RunTransfer(std::vector<std::string> words, int lineFd)
{
    if (words.empty())
        return "no command";
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    int blocking = 0;
    // The non-blocking flag belongs to the open file, which the child shares, so setting it here
    // reaches the program too. It is set back after the wait, ahead of the returns, because the
    // loop works on a non-blocking line.
    ioctl(lineFd, FIONBIO, &blocking);
    // Pending output goes out before the program starts writing, and the child begins with empty
    // buffers.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(lineFd, 0);
        dup2(lineFd, 1);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "tqser: term: cannot run '%s': %s\n", argv[0], std::strerror(errno));
        // _exit skips the exit handlers and stream flushing that belong to the parent. The parent
        // then reports status 127, the shell's usual code for a command that could not be run.
        _exit(127);
    }
    int status = 0;
    // The test of pid comes first because waitpid with -1, the result of a failed fork, would wait
    // for any child.
    const bool ran = pid > 0 && waitpid(pid, &status, 0) == pid;
    int nonBlocking = 1;
    ioctl(lineFd, FIONBIO, &nonBlocking);
    if (!ran)
        return std::string("cannot start '") + argv[0] + "'";
    if (WIFSIGNALED(status))
        return std::string("'") + argv[0] + "' was killed by " + strsignal(WTERMSIG(status));
    return std::string("'") + argv[0] + "' ended with status " + std::to_string(WEXITSTATUS(status));
}
