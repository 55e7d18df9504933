// Table benchmark: the cost of answering swxGetMacTable pages over a table of
// 8,000 entries and swxGetMIB over the largest neighbour table the agent
// reads (five neighbours on every front port, every text at its full length).
//
// It runs in one process, on the main thread as the agent would: the request
// goes through the dispatcher, the handler reads the simulated switch (call
// journal off), and the answer is taken from the reply queue and printed as
// the frame writer would print it. The socket is left out: the transport's
// own cost is the dxGetAbout round trip of tarq-bench. Wall time and the
// process's CPU time are measured around each request; the figures are the
// median and 95th percentile of the latency and the mean CPU time.
//
//   tarq-bench-tables [--repeat N]
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/replies.h"
#include "app/tarq_client.h"
#include "bench/bench_clock.h"
#include "json/json_parser.h"
#include "platform/device.h"
#include "platform/platform.h"
#include "sdk/queue_manager.h"
#include "sim/sim.h"

namespace {

constexpr uint32_t kTableSize = 8000;

// Dispatches one request and prints its answer; the answer's length, or 0
// when it was an error object.
size_t answerOnce(const std::string& request)
{
    genericCommandHandler(parseJsonString(request.c_str()));
    cJSON* answer = nullptr;
    consumeObject(&readerQueue[0], &answer);
    char* text = printJsonUnformatted(answer);
    size_t length = text && !std::strstr(text, "\"error\"") ? std::strlen(text) : 0;
    freeJsonText(text);
    deleteJsonObject(answer);
    return length;
}

bool measure(const char* name, const std::string& request, int repeat)
{
    size_t bytes = answerOnce(request);  // warm-up, and the answer's size
    if (bytes == 0) {
        std::fprintf(stderr, "bench: %s was answered with an error\n", name);
        return false;
    }
    std::vector<double> latency;
    double cpuStart = seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < repeat; ++i) {
        double start = seconds(CLOCK_MONOTONIC);
        answerOnce(request);
        latency.push_back(seconds(CLOCK_MONOTONIC) - start);
    }
    double cpu = (seconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart) / repeat;
    std::printf("%-44s %8zu bytes  latency median %8.3f ms  p95 %8.3f ms  CPU %8.3f ms/request\n", name,
                bytes, percentile(latency, 0.5) * 1e3, percentile(latency, 0.95) * 1e3, cpu * 1e3);
    return true;
}

std::string request(const char* method, const std::string& params)
{
    return std::string(R"({"jsonrpc":"2.0","id":"1","method":")") + method +
           R"(","params":{"deviceId":"AA:BB:CC:00:00:01")" + params + "}}";
}

// Every learned address on the uplink, learned at once; 8,000 entries in all
// with the switch's own and the static one.
uint32_t fillMacTable()
{
    sim::updateModel([](sim::State& s) {
        s.clockPinned = std::time(nullptr);
        s.macLearnPerSecond = 0;
        for (uint32_t p = 0; p < uint32_t(sim::kFrontPorts); ++p)
            s.ports[p].peer = sim::Peer{};
        s.ports[16].peer.connected = true;
        s.ports[16].peer.generatedMacs = kTableSize - 2;
        sim::restartDevice(s);
        s.clockPinned += 1;
    });
    uint32_t n = 0;
    sal_l2_macTbl_generate(&n);
    return n;
}

// Five neighbours with texts of the record's full widths on every front port.
void fillNeighbours()
{
    sim::updateModel([](sim::State& s) {
        for (uint32_t p = 0; p < uint32_t(sim::kFrontPorts); ++p) {
            s.ports[p].peer.connected = true;
            s.ports[p].peer.poweredByPoe = false;
            s.ports[p].lldp.clear();
            for (int i = 0; i < LLDP_NEIGHBOURS_PER_PORT; ++i) {
                sim::LldpNeighbour n;
                n.chassisSubtype = 4;
                n.chassisId = std::string(300, 'c');
                n.portSubtype = 5;
                n.portId = std::string(300, 'p');
                n.sysName = std::string(300, 'n');
                n.sysDesc = std::string(300, 'd');
                n.capabilities =
                    "Other, Repeater, Bridge, WLAN Access Point, Router, Telephone, Station Only";
                n.mgmtSubtype = 1;
                n.mgmtIp = 0xC0A80000u | (p << 8) | uint32_t(i);
                s.ports[p].lldp.push_back(n);
            }
        }
    });
}

}  // namespace

int main(int argc, char** argv)
{
    int repeat = 200;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::max(10, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--repeat N]\n", argv[0]);
            return 2;
        }
    }
    char root[] = "/tmp/tarq-bench-tables-XXXXXX";
    if (!mkdtemp(root)) return 1;
    setenv("TARQ_ROOT", root, 1);
    setenv("TARQ_SIM_JOURNAL", "0", 1);
    deviceInit();
    initQueue(&writerQueue, Tarq_writerQueueSize);
    for (int i = 0; i < 3; ++i)
        initQueue(&readerQueue[i], Tarq_readerQueueSize[i]);
    macAddress = "AA:BB:CC:00:00:01";

    bool ok = true;
    std::printf("swxGetMacTable over a table of %u entries, %d requests each\n", fillMacTable(), repeat);
    ok = ok && measure("first page (offset 0, limit 1000)",
                       request("swxGetMacTable", R"(,"offset":0,"limit":1000)"), repeat);
    ok = ok && measure("middle page (offset 4000, limit 1000)",
                       request("swxGetMacTable", R"(,"offset":4000,"limit":1000)"), repeat);
    ok = ok && measure("last page (offset 7000, limit 1000)",
                       request("swxGetMacTable", R"(,"offset":7000,"limit":1000)"), repeat);
    ok = ok && measure("small page (offset 0, limit 50)",
                       request("swxGetMacTable", R"(,"offset":0,"limit":50)"), repeat);
    fillNeighbours();
    std::printf(
        "swxGetMIB with %d neighbours (5 on each of %d front ports, full-length texts), %d requests\n",
        LLDP_NEIGHBOURS_PER_PORT * sim::kFrontPorts, sim::kFrontPorts, repeat);
    ok = ok && measure("swxGetMIB", request("swxGetMIB", ""), repeat);

    std::error_code ec;
    std::filesystem::current_path("/tmp", ec);
    std::filesystem::remove_all(root, ec);
    return ok ? 0 : 1;
}
