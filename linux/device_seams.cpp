// The seams of the device build: the switch's own file system, firmware
// commands started as programs (never through a shell, so data in an
// argument cannot change what runs) and the real system clock.
#include <fcntl.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/device.h"

extern char** environ;

std::string checkDeviceRoot()
{
    return "";
}

void deviceInit() {}

std::string devicePath(const char* path)
{
    return path ? std::string(path) : std::string();
}

// Background commands are reaped on later calls, by their own pids only: a
// wait for any child could take the exit status a foreground caller on
// another thread is waiting for.
static std::mutex backgroundLock;
static std::vector<pid_t> backgroundPids;

static void reapFinishedBackground()
{
    std::lock_guard<std::mutex> guard(backgroundLock);
    std::erase_if(backgroundPids, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

int runFirmwareCommand(const char* const argv[], bool background)
{
    if (!argv || !argv[0]) return -1;
    reapFinishedBackground();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (background) {
        // The firmware's own commands ran with their output thrown away.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid;
    int ret = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (ret != 0) return -1;
    if (background) {
        std::lock_guard<std::mutex> guard(backgroundLock);
        backgroundPids.push_back(pid);
        return 0;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int setSystemClock(time_t when)
{
    timeval tv{when, 0};
    return settimeofday(&tv, nullptr);
}

time_t deviceClock()
{
    return time(nullptr);
}

unsigned forwardingCheckPeriod()
{
    return kForwardingCheckSeconds;
}

unsigned serverFallbackWindow()
{
    return kServerFallbackSeconds;
}

unsigned changeConfirmSeconds()
{
    return kChangeConfirmSeconds;
}

unsigned changeRollbackSeconds()
{
    return kChangeRollbackSeconds;
}

// The firmware's syslog daemon writes the system log.
void writeSystemLog(int severity, const char* tag, const char* message)
{
    syslog(LOG_USER | (severity & LOG_PRIMASK), "%s:%s", tag, message);
}
