#include "linux/platform_api.h"

#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

unsigned osSleep(unsigned seconds)
{
    return sleep(seconds);
}

void osSleepMs(unsigned ms)
{
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void printLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // One lock for the line and its flush, so no other thread's output
    // lands between them.
    flockfile(stdout);
    std::vfprintf(stdout, format, args);
    std::fflush(stdout);
    funlockfile(stdout);
    va_end(args);
}

void printErrorLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    std::fflush(stderr);
    va_end(args);
}

void formatTimeStamp(char* out)
{
    const time_t now = std::time(nullptr);
    tm parts{};
    if (!gmtime_r(&now, &parts) || std::strftime(out, kTimeStampSize, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
        std::snprintf(out, kTimeStampSize, "%lld", static_cast<long long>(now));
}

void osExitNow(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

void flushFramePrints()
{
    std::fflush(stdout);
}

const char* tarqBaseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

#include <signal.h>

int osSendSignal(int pid, int signo)
{
    return kill(pid, signo);
}

int osIgnoreSigpipe()
{
    return signal(SIGPIPE, SIG_IGN) == SIG_ERR ? -1 : 0;
}
