// Small OS helpers shared by every layer: sleeping and clocks, the two kinds
// of assertion, the agent's output (printLine, the batched frame prints),
// time stamps, the immediate exit and signals.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Suspends the calling thread for that many seconds (a cancellation point).
unsigned osSleep(unsigned seconds);
// The same in milliseconds, for tests and tools.
void osSleepMs(unsigned ms);

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonicNs();

const char* tarqBaseName(const char* path);

// Failures that do not happen in normal running (allocation of a record,
// mutex, semaphore and thread operations, TLS object creation): end the
// process at once, naming where and what.
#define TARQ_FATAL_ASSERT(cond)                                                          \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            std::printf("%s:%d [fatal]: %s\n", tarqBaseName(__FILE__), __LINE__, #cond); \
            std::fflush(stdout);                                                         \
            std::abort();                                                                \
        }                                                                                \
    } while (0)

// Standard output is fully buffered: the printed copies of frames, which
// come with every request, go out in batches when the thread that printed
// them has nothing more to do (flushFramePrints). Every other line goes out
// at once through printLine, so people and tests see it as it happens.
__attribute__((format(printf, 1, 2))) void printLine(const char* format, ...);
// A line for whoever started the agent (a refusal to start): standard error,
// unbuffered, so that it shows even when standard output goes to a log.
__attribute__((format(printf, 1, 2))) void printErrorLine(const char* format, ...);
// Writes out whatever printed frames are still buffered.
void flushFramePrints();

// Internal inconsistencies that the agent reports and survives.
#define TARQ_DIAG_ASSERT(cond)                                                                   \
    do {                                                                                         \
        if (!(cond)) printLine("%s:%d [assert]: %s\n", tarqBaseName(__FILE__), __LINE__, #cond); \
    } while (0)

// The same diagnostic line with a condition text of the caller's choice.
#define TARQ_DIAG_LINE(text) printLine("%s:%d [assert]: %s\n", tarqBaseName(__FILE__), __LINE__, text)

// The wall clock (UTC) as "YYYY-MM-DDTHH:MM:SSZ" for time-stamped lines;
// out holds at least kTimeStampSize bytes.
constexpr unsigned kTimeStampSize = 24;
void formatTimeStamp(char* out);

// Ends the process at once with status, after writing out standard output:
// no static destructor runs while other threads may still use what they
// would tear down.
[[noreturn]] void osExitNow(int status);

// Sends a signal to a process; 0 or -1.
int osSendSignal(int pid, int signo);
// Makes writes to a socket whose peer has gone fail with EPIPE instead of
// ending the process; 0 or -1.
int osIgnoreSigpipe();
