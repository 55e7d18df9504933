#include "bench/proc_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

std::string procPath(pid_t pid, const char* leaf)
{
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// "Name:   123 kB" -> 123 when line starts with name; false otherwise.
bool kibField(const std::string& line, const char* name, uint64_t* out)
{
    const size_t len = std::char_traits<char>::length(name);
    // A line shorter than name compares unequal, so short or empty lines are rejected here too.
    if (line.compare(0, len, name) != 0) return false;
    *out = std::strtoull(line.c_str() + len, nullptr, 10);
    return true;
}

// A mapping header line of smaps: "start-end perms offset dev inode [name]".
bool isMappingHeader(const std::string& line, std::string* name, uint64_t* sizeKiB)
{
    unsigned long long start, end;
    char perms[8];
    int nameAt = 0;
    // Field lines fail the hex-dash-hex start: "AnonHugePages:" yields one number, "A", and no
    // dash follows. %n is not counted in the result, so three means both addresses and the
    // permissions were read.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %*s %*s %*s %n", &start, &end, perms, &nameAt) < 3)
        return false;
    *sizeKiB = (end - start) / 1024;
    *name = nameAt > 0 && size_t(nameAt) < line.size() ? line.substr(size_t(nameAt)) : "";
    if (name->empty()) *name = "anon";
    return true;
}

}  // namespace

double processCpuSeconds(pid_t pid)
{
    std::ifstream in(procPath(pid, "stat"));
    std::string text;
    if (!std::getline(in, text)) return -1;
    // The command name may hold spaces and parentheses: fields start after the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // Skips the parenthesis and the space after it, so the first word is field 3, the state.
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    // i is the field number in stat: eleven words, 3 to 13, are dropped, which leaves utime (14)
    // and stime (15) next.
    for (int i = 3; i < 14; ++i)
        fields >> skip;  // state .. cmajflt
    unsigned long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) return -1;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double processSchedSeconds(pid_t pid)
{
    std::error_code ec;
    uint64_t ns = 0;
    for (const auto& task : std::filesystem::directory_iterator(procPath(pid, "task"), ec)) {
        std::ifstream in(task.path() / "schedstat");
        uint64_t run = 0;
        // A thread that exits after being listed has no readable file and adds nothing.
        if (in >> run) ns += run;
    }
    return ec ? -1 : double(ns) / 1e9;
}

double selfCpuSeconds()
{
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    return seconds(use.ru_utime) + seconds(use.ru_stime);
}

bool readPrivateMemory(pid_t pid, PrivateMemory* out)
{
    std::ifstream in(procPath(pid, "smaps_rollup"));
    if (!in) return false;
    *out = PrivateMemory{};
    std::string line;
    while (std::getline(in, line)) {
        // The chain stops at the first name that matches; fields that never appear stay 0.
        kibField(line, "Private_Clean:", &out->cleanKiB) ||
            kibField(line, "Private_Dirty:", &out->dirtyKiB) || kibField(line, "Rss:", &out->rssKiB);
    }
    return true;
}

std::vector<MappingUse> privateByMapping(pid_t pid)
{
    std::ifstream in(procPath(pid, "smaps"));
    std::map<std::string, MappingUse> files;
    std::vector<MappingUse> all;
    MappingUse current;
    bool have = false;
    auto flush = [&] {
        if (!have || current.rssKiB == 0) return;
        if (current.name == "anon") {
            all.push_back(current);
            return;
        }
        MappingUse& sum = files[current.name];
        sum.name = current.name;
        sum.sizeKiB += current.sizeKiB;
        sum.cleanKiB += current.cleanKiB;
        sum.dirtyKiB += current.dirtyKiB;
        sum.rssKiB += current.rssKiB;
    };
    std::string line, name;
    uint64_t size = 0;
    while (std::getline(in, line)) {
        if (isMappingHeader(line, &name, &size)) {
            flush();
            current = MappingUse{name, size, 0, 0, 0};
            have = true;
            continue;
        }
        kibField(line, "Private_Clean:", &current.cleanKiB) ||
            kibField(line, "Private_Dirty:", &current.dirtyKiB) || kibField(line, "Rss:", &current.rssKiB);
    }
    flush();
    for (auto& [key, use] : files)
        all.push_back(use);
    std::sort(all.begin(), all.end(), [](const MappingUse& a, const MappingUse& b) {
        return a.cleanKiB + a.dirtyKiB > b.cleanKiB + b.dirtyKiB;
    });
    return all;
}

int threadCount(pid_t pid)
{
    std::ifstream in(procPath(pid, "status"));
    std::string line;
    while (std::getline(in, line)) {
        uint64_t n;
        if (kibField(line, "Threads:", &n)) return int(n);
    }
    return -1;
}
