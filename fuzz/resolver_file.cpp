// The resolver file as the network settings request reads it under DHCP:
// the input is the whole of etc/resolv.conf.
#include <cstring>
#include <string>

#include "app/replies.h"
#include "app/tarq_client.h"
#include "fuzz/fuzz_support.h"
#include "json/json_parser.h"
#include "sim/sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        fuzz::deviceRoot();
        fuzz::ensureQueues();
        macAddress = "AA:BB:CC:DD:EE:FF";
        // With DHCP on the handler reads the file; the simulator writes it
        // only when DHCP is switched, which no input here does.
        sim::updateModel([](sim::State& s) { s.dhcp = true; });
        return true;
    }();
    (void)ready;
    fuzz::writeDeviceFile("etc/resolv.conf", data, size);
    genericCommandHandler(parseJsonString(
        R"({"jsonrpc":"2.0","id":"1","method":"dxGetNetworkSettings","params":{"deviceId":"AA:BB:CC:DD:EE:FF"}})"));
    fuzz::drainQueues();
    return 0;
}
