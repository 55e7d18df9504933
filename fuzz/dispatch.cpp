// JSON request dispatch against the simulated switch: the input is the text
// of one request, dispatched as the command loop does, for every method. The
// switch goes back to its first state before each input, so a finding
// replays from its input alone; the model stays in memory, so no input
// rewrites the state file. Downloads fail through the fault file (a
// firmware URL must never reach the network) and the UPnP gateway is one in
// memory.
#include <cstring>
#include <map>
#include <string>

#include "app/ports.h"
#include "app/replies.h"
#include "app/system_settings.h"
#include "app/tarq_client.h"
#include "fuzz/fuzz_support.h"
#include "json/json_parser.h"
#include "sdk/upnp_helper.h"
#include "sim/sim.h"

namespace {

std::map<std::string, std::string> g_mappings;  // external port -> internal port

const UpnpGatewayOps kMemoryGateway = {
    [](int) { return 0; },
    [](int) {},
    [](int, char* ip) {
        std::strcpy(ip, "192.0.2.1");
        return 0;
    },
    [](int, const char* ex, const char* in, const char*, const char*) {
        g_mappings[ex] = in;
        return 0;
    },
    [](int, const char* ex, const char*) { return g_mappings.count(ex) ? 0 : 714; },
    [](int, const char* ex) { return g_mappings.erase(ex) ? 0 : 714; },
};

const sim::State& firstState()
{
    static const sim::State state = [] {
        fuzz::deviceRoot(R"({"sal_tftp_fwImage_download": 2, "sal_wget_fwImage_download": 2})");
        fuzz::ensureQueues();
        macAddress = "AA:BB:CC:DD:EE:FF";
        setPortSettingsPause(0);
        setSystemSettingsApplyDelay(0);
        initUPnPService();
        upnpGateway = &kMemoryGateway;
        sim::keepInMemory();
        return sim::snapshot();
    }();
    return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const sim::State& first = firstState();
    sim::resetModel(first);
    const std::string text(reinterpret_cast<const char*>(data), size);
    genericCommandHandler(parseJsonString(text.c_str()));
    fuzz::drainQueues();
    // Forwardings made by this input go, so the next starts without them.
    for (;;) {
        lockMutex(&fwdListMutex);
        const int port = fwdList ? fwdList->exPort : 0;
        unlockMutex(&fwdListMutex);
        if (port == 0) break;
        deletePortForwarding(port);
    }
    g_mappings.clear();
    return 0;
}
