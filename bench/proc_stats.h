// What a benchmark reads about another process from /proc: its CPU time and
// its private memory.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// utime + stime from /proc/<pid>/stat, in seconds (clock-tick resolution);
// -1 when the process is gone.
double processCpuSeconds(pid_t pid);

// Sum of the run times in /proc/<pid>/task/*/schedstat, in seconds
// (nanosecond resolution, live threads only); -1 when unreadable.
double processSchedSeconds(pid_t pid);

// This process's own user + system time in seconds.
double selfCpuSeconds();

struct PrivateMemory {
    uint64_t cleanKiB = 0;  // Private_Clean
    uint64_t dirtyKiB = 0;  // Private_Dirty
    uint64_t rssKiB = 0;
    uint64_t ussKiB() const { return cleanKiB + dirtyKiB; }
};

// From /proc/<pid>/smaps_rollup; false when unreadable.
bool readPrivateMemory(pid_t pid, PrivateMemory* out);

// One mapping's private bytes, for finding where memory goes.
struct MappingUse {
    std::string name;  // file, [heap], [stack] or "anon" (thread stacks, malloc arenas)
    uint64_t sizeKiB = 0;
    uint64_t cleanKiB = 0;
    uint64_t dirtyKiB = 0;
    uint64_t rssKiB = 0;  // resident, shared or not: what the process would carry if nothing else mapped it
};

// Private bytes per mapping name from /proc/<pid>/smaps (mappings of one file
// summed, anonymous mappings listed one by one), largest first; mappings
// with resident pages and none private (a library another process maps
// too) are listed as well, after the others.
std::vector<MappingUse> privateByMapping(pid_t pid);

// Number of threads of the process, from /proc/<pid>/status; -1 when unreadable.
int threadCount(pid_t pid);
