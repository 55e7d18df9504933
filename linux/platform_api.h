// Small OS helpers shared by every layer: sleeping and clocks, the two kinds
// of assertion, the agent's output (printLine, the batched frame prints),
// time stamps, the immediate exit and signals.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "linux/log.h"

// Suspends the calling thread for that many seconds (a cancellation point).
unsigned osSleep(unsigned seconds);
// The same in milliseconds, for tests and tools.
void osSleepMs(unsigned ms);

// Hands the free pages inside the heap back to the kernel. Memory freed by
// start-up (the simulated switch's first start above all) stays resident
// otherwise: glibc only returns what is free at the top of the heap.
void releaseFreeHeap();

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonicNs();

const char* tarqBaseName(const char* path);

// Failures that do not happen in normal running (allocation of a record,
// mutex, semaphore and thread operations, TLS object creation): end the
// process at once, naming where and what.
#define TARQ_FATAL_ASSERT(cond)                                                                     \
    do {                                                                                            \
        if (!(cond)) {                                                                              \
            logLine(LogLevel::Error, "%s:%d [fatal]: %s", tarqBaseName(__FILE__), __LINE__, #cond); \
            std::fflush(stdout);                                                                    \
            std::abort();                                                                           \
        }                                                                                           \
    } while (0)

// Internal inconsistencies that the agent reports and survives.
#define TARQ_DIAG_ASSERT(cond)                                                                       \
    do {                                                                                             \
        if (!(cond))                                                                                 \
            logLine(LogLevel::Error, "%s:%d [assert]: %s", tarqBaseName(__FILE__), __LINE__, #cond); \
    } while (0)

// The same diagnostic line with a condition text of the caller's choice.
#define TARQ_DIAG_LINE(text) \
    logLine(LogLevel::Error, "%s:%d [assert]: %s", tarqBaseName(__FILE__), __LINE__, text)

// Ends the process at once with status, after writing out standard output:
// no static destructor runs while other threads may still use what they
// would tear down.
[[noreturn]] void osExitNow(int status);

// Sends a signal to a process; 0 or -1.
int osSendSignal(int pid, int signo);
// Makes writes to a socket whose peer has gone fail with EPIPE instead of
// ending the process; 0 or -1.
int osIgnoreSigpipe();

// Whether a process with that pid exists (it may belong to another user).
bool processExists(int pid);
// When the process started, in clock ticks after boot (/proc/PID/stat), to
// tell it from a later process that got the same pid; 0 when unknown.
uint64_t processStartTicks(int pid);
// The user that owns the process, or -1 when it cannot be told.
long processOwner(int pid);
