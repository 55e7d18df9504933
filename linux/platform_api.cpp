#include "linux/platform_api.h"

#include <sched.h>
#include <unistd.h>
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

int onlineCpuCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? int(online) : 1;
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
