#ifndef TQSER_TOOL_SIGNALS_H
#define TQSER_TOOL_SIGNALS_H

// SIGINT, SIGTERM and SIGHUP end a running command in order: their handler
// makes a descriptor readable, which the command's waits watch. SIGPIPE is
// ignored, so that a reader that went away is a failed write.
// Returns the descriptor, -1 on failure.
int CatchStopSignals();

// The signal that arrived, 0 for none yet.
int StopSignal();

// What a command that a stop signal ended exits with, as a shell reports a
// process the signal killed: 128 + the signal; else `status`.
int StatusAfterStop(int status);

// For serve, after CatchStopSignals: SIGHUP no longer stops but makes
// the returned descriptor readable. -1 on failure.
int CatchReloadSignal();

// For serve's first process: a child that ended makes the returned
// descriptor readable. -1 on failure.
int CatchChildSignal();

#endif
