#ifndef TQSER_TEST_PROCSTAT_H
#define TQSER_TEST_PROCSTAT_H

// A running process as /proc shows it from the outside.

// Context switches of every thread of a process so far.
long Switches(int pid);
// Processor time of every thread of a process so far, user and system, in
// milliseconds; -1 when it cannot be read.
long CpuMs(int pid);
// The process's state letter (R, S, T for stopped...); 0 when it cannot be
// read.
char ProcessState(int pid);

#endif
