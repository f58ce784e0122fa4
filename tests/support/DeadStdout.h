#ifndef TQSER_TEST_DEADSTDOUT_H
#define TQSER_TEST_DEADSTDOUT_H

#include <functional>

// Runs `body` in a child process whose standard output is a pipe without a
// reader, unbuffered (each line is written at once, as on a terminal), with
// SIGPIPE at its default action, blocked first when `hostBlocksPipe`, and
// with SIGUSR1 blocked and pending. The child's result:
//   0   the body returned true, and afterwards no SIGPIPE is pending, the
//       SIGPIPE mask is as the host set it and SIGUSR1 is still pending;
//   1   the body returned false; 2 a SIGPIPE is pending; 3 the mask
//       changed; 4 SIGUSR1 was lost;
//   128 + n when the child was ended by signal n; -1 when it could not run.
int RunWithDeadStdout(const std::function<bool()>& body, bool hostBlocksPipe);

#endif
