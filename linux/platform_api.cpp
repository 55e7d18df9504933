#include "linux/platform_api.h"

#include <malloc.h>
#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

unsigned osSleep(unsigned seconds)
{
    // A signal handler cuts this sleep short, and the seconds left are returned; osSleepMs sleeps
    // on instead.
    return sleep(seconds);
}

void osSleepMs(unsigned ms)
{
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep stores the unslept rest in ts, so a restart after a signal waits only for that
    // rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void releaseFreeHeap()
{
#if defined(__GLIBC__)
    // glibc keeps freed pages of its heap resident until asked.
    malloc_trim(0);
#endif
    // musl's allocator returns freed pages to the kernel by itself, and has no
    // malloc_trim.
}

int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void osExitNow(int status)
{
    // _exit skips the stdio flush of a normal exit, so buffered lines would be lost without these
    // calls.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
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

#include <sys/stat.h>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

bool processExists(int pid)
{
    // Signal 0 only probes. EPERM means the process exists under another user, and pid must be
    // positive because kill treats zero and negative values as groups.
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

long processOwner(int pid)
{
    struct stat info {};
    if (pid <= 0 || stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return -1;
    return long(info.st_uid);
}

uint64_t processStartTicks(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(in, line)) return 0;
    // The command name, in parentheses, may hold spaces and parentheses:
    // the fields are counted from the last ')'. starttime is field 22, the
    // 20th after it.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int i = 0; i < 20; ++i)
        if (!(fields >> field)) return 0;
    return std::strtoull(field.c_str(), nullptr, 10);
}
