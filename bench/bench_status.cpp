// Status and event benchmark: the cost of one status object over every front
// port (the status thread's, with the neighbour-table checksum, and the
// swxGetStatus reply's), and of one pass of the event thread that finds
// 10,000 new lines in the system log, then of the small passes that follow.
//
// One process against the simulated switch (call journal off). A second
// thread stands in for the events' frame writer: it takes each notification
// off the event queue and prints it as the writer would (the socket is left
// out). The pass is timed from its start until that thread has taken the
// last event; the CPU time is the whole process's over the same stretch.
//
//   [TMPDIR=DIR] tarq-bench-status [--repeat N] [--lines N]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/events.h"
#include "app/replies.h"
#include "app/status.h"
#include "bench/bench_clock.h"
#include "json/json_parser.h"
#include "linux/platform_api.h"
#include "linux/thread.h"
#include "platform/device.h"
#include "platform/platform.h"
#include "sdk/queue_manager.h"
#include "sim/sim.h"

namespace {

void measureStatus(const char* name, StatusUse use, int repeat)
{
    std::vector<double> latency;
    size_t bytes = 0;
    double cpuStart = seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < repeat; ++i) {
        double start = seconds(CLOCK_MONOTONIC);
        cJSON* object = createJsonObject();
        if (buildStatusObject(object, use) != 0) {
            std::fprintf(stderr, "bench: the status object failed\n");
            std::exit(1);
        }
        char* text = printJsonUnformatted(object);
        bytes = std::strlen(text);
        freeJsonText(text);
        deleteJsonObject(object);
        latency.push_back(seconds(CLOCK_MONOTONIC) - start);
    }
    double cpu = (seconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart) / repeat;
    std::printf("%-40s %6zu bytes  median %7.3f ms  p95 %7.3f ms  CPU %7.3f ms/object\n", name, bytes,
                percentile(latency, 0.5) * 1e3, percentile(latency, 0.95) * 1e3, cpu * 1e3);
}

std::atomic<long> eventsTaken{0};
std::atomic<long> printedBytes{0};
std::atomic<double> lastTakenAt{0};

// The event queue's frame writer, without the socket.
void* takeEvents(void*)
{
    for (;;) {
        cJSON* notification = nullptr;
        consumeObject(&readerQueue[2], &notification);
        char* text = printJsonUnformatted(notification);
        printedBytes += text ? static_cast<long>(std::strlen(text)) : 0;
        freeJsonText(text);
        const long n =
            getJsonArraySize(getJsonObjectForKey(getJsonObjectForKey(notification, "params"), "events"));
        deleteJsonObject(notification);
        finishObject(&readerQueue[2]);
        lastTakenAt = seconds(CLOCK_MONOTONIC);
        eventsTaken += n;
    }
    return nullptr;
}

void measureEventPass(const std::string& root, long lines, EventThreadState* state)
{
    {
        std::ofstream log(root + "/var/log/ram.log", std::ios::binary | std::ios::trunc);
        for (long n = 1; n <= lines; ++n)
            log << (n % 8) << ";Jan 05 2024 13:" << (n / 60 % 60 < 10 ? "0" : "") << n / 60 % 60 << ":"
                << (n % 60 < 10 ? "0" : "") << n % 60 << ";%LINK-5-UPDOWN:Port " << n % 16 + 1
                << " link up (line " << n << ")\n";
    }
    sal_tarq_LastActive_set();
    ThreadHandle writer;
    initThread(takeEvents, nullptr, &writer);
    eventThreadStart(state);
    double cpuStart = seconds(CLOCK_PROCESS_CPUTIME_ID);
    double start = seconds(CLOCK_MONOTONIC);
    eventThreadPass(state);
    double passEnd = seconds(CLOCK_MONOTONIC);
    while (eventsTaken < lines)
        osSleepMs(1);
    double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
    std::printf(
        "event pass over %ld new lines: pass %.3f s, last event taken %.3f s after the start, "
        "CPU %.3f s (%.1f us/line), %u events, %ld bytes printed\n",
        lines, passEnd - start, lastTakenAt.load() - start, cpu, cpu / double(lines) * 1e6, state->counter,
        printedBytes.load());
}

// The passes the thread makes every 3 seconds once it has caught up: each
// finds one new line at the end of the log the big pass left, or one new line
// after a rotation that kept the newer half of that log. Each starts from the
// state the big pass left, so every pass sees the same log; the latency is
// the pass's own (copy, search, the line's handler and event), the CPU the
// event thread's.
void measureSmallPasses(const std::string& root, const EventThreadState& caughtUp, int repeat)
{
    const std::string path = root + "/var/log/ram.log";
    std::string log;
    {
        std::ifstream in(path, std::ios::binary);
        log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const size_t half = log.find('\n', log.size() / 2) + 1;
    const std::string newLine = "5;Jan 05 2024 14:00:00;%SYS-5-CONFIG:Running configuration saved\n";
    for (const bool rotated : {false, true}) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << (rotated ? log.substr(half) : log) << newLine;
        }
        std::vector<double> latency;
        double cpu = 0;
        for (int i = 0; i < repeat; ++i) {
            EventThreadState state = caughtUp;
            state.lastModified = 0;  // the log was rewritten within the second
            const long taken = eventsTaken;
            const double cpuStart = seconds(CLOCK_THREAD_CPUTIME_ID);
            const double start = seconds(CLOCK_MONOTONIC);
            eventThreadPass(&state);
            latency.push_back(seconds(CLOCK_MONOTONIC) - start);
            cpu += seconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
            while (eventsTaken < taken + 1)
                osSleepMs(1);
        }
        std::printf("%-40s %6zu bytes  median %7.3f ms  p95 %7.3f ms  CPU %7.3f ms/pass\n",
                    rotated ? "pass, one new line after a rotation" : "pass, one new line",
                    rotated ? log.size() - half + newLine.size() : log.size() + newLine.size(),
                    percentile(latency, 0.5) * 1e3, percentile(latency, 0.95) * 1e3, cpu / repeat * 1e3);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int repeat = 200;
    long lines = 10000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::max(10, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--lines") == 0 && i + 1 < argc) {
            lines = std::max(1L, std::atol(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--repeat N] [--lines N]\n", argv[0]);
            return 2;
        }
    }
    // TMPDIR picks the file system the device root lives on (the log, its
    // working copy and tmp/last_log are rewritten all through the pass).
    const char* tmpdir = std::getenv("TMPDIR");
    std::string rootTemplate = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/tarq-bench-status-XXXXXX";
    std::vector<char> root(rootTemplate.begin(), rootTemplate.end());
    root.push_back('\0');
    if (!mkdtemp(root.data())) return 1;
    setenv("TARQ_ROOT", root.data(), 1);
    setenv("TARQ_SIM_JOURNAL", "0", 1);
    setenv("TARQ_SIM_LOG_BYTES", "67108864", 1);
    deviceInit();
    initQueue(&writerQueue, Tarq_writerQueueSize);
    for (int i = 0; i < 3; ++i)
        initQueue(&readerQueue[i], Tarq_readerQueueSize[i]);
    macAddress = "AA:BB:CC:00:00:01";

    std::printf("status object over %d front ports, %d objects each\n", sys_logic_port_num_ret() - 8, repeat);
    measureStatus("status thread's object (with checksum)", StatusUse::Notification, repeat);
    measureStatus("swxGetStatus reply's object", StatusUse::Reply, repeat);
    EventThreadState state;
    measureEventPass(root.data(), lines, &state);
    measureSmallPasses(root.data(), state, repeat);

    std::error_code ec;
    std::filesystem::current_path("/tmp", ec);
    std::filesystem::remove_all(root.data(), ec);
    return 0;
}
