// The status report: swxGetStatus and the status thread that sends
// dsLogStatusUpdates every status period.
#include "app/status.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/agent_state.h"
#include "app/handlers.h"
#include "app/lldp.h"
#include "app/logical_ports.h"
#include "app/param_errors.h"
#include "app/ports.h"
#include "app/replies.h"
#include "app/rpc_errors.h"
#include "app/time_text.h"
#include "linux/platform_api.h"
#include "linux/thread.h"
#include "platform/platform.h"
#include "platform/records.h"
#include "sdk/queue_manager.h"

namespace {

// The status thread never sleeps longer than this, so a new frequency is
// read within it.
constexpr uint32_t WAKE_SECONDS = 3;

// The whole percentage of the budget in use. A switch that reports no budget
// (0) has none to use up: it reports "0" rather than dividing by zero.
uint32_t budgetPercent(uint16_t allocated, uint16_t budget)
{
    return budget == 0 ? 0u : static_cast<uint32_t>(allocated) * 100u / budget;
}

using CounterRead = int (*)(uint32_t, uint64_t*);
constexpr CounterRead RECEIVE_ERRORS[] = {
    sal_mib_etherStatsUnderSizePkts_get,   sal_mib_etherStatsOverSizePkts_get,
    sal_mib_etherStatsDropEvents_get,      sal_mib_dot3StatsFCSErrors_get,
    sal_mib_dot3_statsAlignmentErrors_get, sal_mib_etherStatsDropInOverrun_get,
    sal_mib_dot1d_tpHCPortInDiscards_get,
};
constexpr CounterRead TRANSMIT_ERRORS[] = {
    sal_mib_ifOutDiscards_get,
    sal_mib_dot3StatsExcessiveCollisions_get,
    sal_mib_dot1d_delayexceededdiscards_get,
    sal_mib_etherStatsJabbers_get,
    sal_mib_dot3StatsLateCollisions_get,
    sal_mib_dot3StatsDeferredTransmissions_get,
};

template <size_t N>
int readErrorSum(uint32_t port, const CounterRead (&reads)[N], uint64_t* sum)
{
    *sum = 0;
    for (CounterRead read : reads) {
        uint64_t value = 0;
        if (int ret = read(port, &value)) return ret;
        *sum += value;  // wraps modulo 2^64, as the counters themselves do
    }
    return 0;
}

// The link speed word of a port with link; null for a code this use does not
// know.
const char* speedWord(uint32_t code, StatusUse use)
{
    if (use == StatusUse::Notification && (code == 4 || code == 5)) return nullptr;
    return speedCodeWord(code);
}

// Appends one front port's entry, or nothing when one of its error counters
// cannot be read. 0 or the code the whole status stops with.
int appendPortStatus(cJSON* ports, uint32_t port, StatusUse use)
{
    char name[TEXT_BUFFER_SIZE] = {};
    char group[TEXT_BUFFER_SIZE] = {};
    uint32_t vlan = 0;
    int ret = use == StatusUse::Reply ? sal_vlan_portOperPvid_get(port, &vlan)
                                      : sal_vlan_portAdminPvid_get(port, &vlan);
    if (ret == 0) ret = sal_port_descp_get(port, name);
    if (ret != 0) return ret;
    name[sizeof name - 1] = '\0';

    uint16_t voltage = 0, current = 0, temperature = 0, power = 0;
    if (port < POE_PORTS) {
        ret = sal_poe_port_measurements_query_get(static_cast<uint8_t>(port), &voltage, &current,
                                                  &temperature, &power);
        if (ret != 0) return ret;
    }

    uint32_t speed[2] = {};
    sal_port_speedDuplex_get(port, speed);  // read even when the link is down; only used with link
    uint32_t enabled = 0;
    if ((ret = sal_port_enable_get(port, &enabled)) != 0) return ret;
    uint32_t configured[2] = {};
    if ((ret = sal_port_duplex_get(port, configured)) != 0) return ret;

    const char* linkSpeed;
    const char* duplex;
    if (enabled == 0) {
        linkSpeed = "DISABLED";
        if (configured[1] > 1)
            return paramError("ports: port %u has a duplex this agent cannot name", port + 1);
        duplex = configured[1] == 0 ? "FULL" : "HALF";
    } else if (sys_port_linkStatus_ret(port) != 0) {
        linkSpeed = speedWord(speed[0], use);
        if (!linkSpeed || speed[1] > 1)
            return paramError("ports: port %u has a speed or duplex this agent cannot name", port + 1);
        duplex = speed[1] == 1 ? "FULL" : "HALF";
    } else {
        linkSpeed = duplex = "NOT CONNECTED";
    }

    const int groupIndex = sys_trunk_portTrunkInfo_ret(port, 1);
    if (groupIndex < 0)
        std::snprintf(group, sizeof group, "NONE");
    else
        std::snprintf(group, sizeof group, "%u", static_cast<unsigned>(groupIndex) + 1u);

    uint64_t bytesSent = 0, bytesReceived = 0;
    if ((ret = sal_mib_ifOutOctets_get(port, &bytesSent)) != 0) return ret;
    if ((ret = sal_mib_ifInOctets_get(port, &bytesReceived)) != 0) return ret;
    uint64_t errorsReceived = 0, errorsSent = 0;
    // A port whose error counters cannot be read is left out, not the status.
    if (readErrorSum(port, RECEIVE_ERRORS, &errorsReceived) != 0) return 0;
    if (readErrorSum(port, TRANSMIT_ERRORS, &errorsSent) != 0) return 0;

    cJSON* entry = createJsonObject();
    addJsonObjectIntItem(entry, "port", static_cast<int32_t>(port + 1));
    addJsonObjectStringItem(entry, "name", name);
    addJsonObjectStringItem(entry, "linkSpeed", linkSpeed);
    addJsonObjectStringItem(entry, "duplex", duplex);
    addJsonObjectDoubleItem(entry, "powerConsumption", power / 10.0);
    addJsonObjectIntItem(entry, "vlan", static_cast<int32_t>(vlan));
    addJsonObjectStringItem(entry, "aggregationGroup", group);
    addJsonObjectLongLongUintItem(entry, "bytesSent", bytesSent);
    addJsonObjectLongLongUintItem(entry, "errorsSent", errorsSent);
    addJsonObjectLongLongUintItem(entry, "bytesReceived", bytesReceived);
    addJsonObjectLongLongUintItem(entry, "errorsReceived", errorsReceived);
    addJsonArrayItem(ports, entry);
    return 0;
}

}  // namespace

// The whole printed table is hashed, however large: a digest of a cut text
// would miss changes past the cut, and the checksum exists to show changes.
int neighbourTableChecksum(char (&digest)[64])
{
    JsonPtr table(createJsonArray());
    vdGenLldpMibJson(table.get());
    char* printed = printJsonFormatted(table.get());
    std::string text = "\"mib\":";
    if (printed) text += printed;
    freeJsonText(printed);
    std::memset(digest, 0, sizeof digest);
    const int ret = sal_util_md5_hash(text.data(), static_cast<uint32_t>(text.size()), digest);
    digest[sizeof digest - 1] = '\0';
    return ret;
}

int buildStatusObject(cJSON* object, StatusUse use)
{
    if (use == StatusUse::Reply) addJsonObjectStringItem(object, "deviceId", macAddress);

    char timeText[TIME_TEXT_SIZE];
    unsigned char timeRecord[SYS_TIME_SIZE];
    int ret = buildLocalTimeText(timeText, timeRecord);
    if (ret != 0) return ret;
    addJsonObjectStringItem(object, "dateTime", timeText);

    char text[TEXT_BUFFER_SIZE] = {};
    if ((ret = sal_vondo_uptimestrT2_get(text)) != 0) return ret;
    text[sizeof text - 1] = '\0';
    addJsonObjectStringItem(object, "systemUptime", text);

    if (use == StatusUse::Notification) {
        char digest[64];
        if ((ret = neighbourTableChecksum(digest)) != 0) return ret;
        addJsonObjectStringItem(object, "mibChecksum", digest);
    }

    uint16_t allocated = 0, reserved = 0, mode = 0, budget = 0, guardBand = 0;
    if ((ret = sal_poe_total_power_allocated_query_get(&allocated, &reserved)) != 0) return ret;
    if ((ret = sal_poe_system_power_management_query_get(&mode, &budget, &guardBand)) != 0) return ret;
    std::memset(text, 0, sizeof text);
    std::snprintf(text, sizeof text, "%u", budgetPercent(allocated, budget));
    addJsonObjectStringItem(object, "budgetUtilization", text);
    addJsonObjectDoubleItem(object, "powerConsumption", allocated / 10.0);

    uint8_t sensor[3] = {};
    if ((ret = sal_board_temperature_get(sensor)) != 0) return ret;
    addJsonObjectDoubleItem(object, "temperature", static_cast<int8_t>(sensor[2]) + sensor[1] / 256.0);

    cJSON* ports = createJsonArray();
    addJsonObject(object, "portsStatus", ports);
    // The count is read again before each port, as the platform may change it.
    for (uint32_t port = 0; port < frontPortCount(logicalPortCount()); ++port)
        if ((ret = appendPortStatus(ports, port, use)) != 0) return ret;
    return 0;
}

void swxGetStatusHandle(cJSON* request)
{
    if (!checkCommonParams(request)) return;
    JsonPtr reply(initJsonRpcObject());
    copyJsonStringItem(request, reply.get(), "id");
    cJSON* result = createJsonObject();
    addJsonObject(reply.get(), "result", result);
    if (const int ret = buildStatusObject(result, StatusUse::Reply)) {
        sendError(request, ret);  // the partial reply goes with its owner
        return;
    }
    sendReply(std::move(reply));
}

int statusThreadTurn(StatusThreadState* state)
{
    unsigned char config[TARQ_CONFIG_SIZE] = {};
    int ret = sal_sys_tarq_config_get(config);
    if (ret != 0) {
        reportFailed(&state->reports, ret);
        return WAKE_SECONDS;  // the period is unknown: look again at the next wake-up
    }
    const uint32_t frequency = recGet<uint32_t>(config, tarqcfg::FREQUENCY);
    if (frequency == 0) {
        state->slept = 0;
        return WAKE_SECONDS;
    }
    if (state->slept < frequency) {
        if (frequency - state->slept < WAKE_SECONDS) {
            const uint32_t rest = frequency - state->slept;
            state->slept = frequency;
            return static_cast<int>(rest);
        }
        state->slept += WAKE_SECONDS;
        return WAKE_SECONDS;
    }
    state->slept = 0;

    cJSON* status = createJsonObject();
    if ((ret = buildStatusObject(status, StatusUse::Notification)) != 0) {
        deleteJsonObject(status);
        reportFailed(&state->reports, ret);
        return 0;
    }
    pendingAdd(&state->pending, status);

    uint32_t silent = 0;
    if ((ret = sal_tarq_LastActive_timediff_get(&silent)) != 0) {
        reportFailed(&state->reports, ret);
        return 0;
    }
    reportSucceeded(&state->reports);
    if (silent > SILENCE_SECONDS) return 0;
    cJSON* notification = initJsonRpcObject();
    addJsonObjectStringItem(notification, "method", "dsLogStatusUpdates");
    cJSON* params = createJsonObject();
    addJsonObjectStringItem(params, "deviceId", macAddress);
    cJSON* updates = createJsonArray();
    pendingMoveTo(&state->pending, updates);
    addJsonObject(params, "updates", updates);
    addJsonObject(notification, "params", params);
    writeJsonStatus(notification);
    noteNotificationSent();
    return 0;
}

void* dsLogStatusUpdatesHandler(void*)
{
    setThreadName("tarq-status");
    StatusThreadState state;
    noteThreadRun(state.reports.name, ThreadRun::Running);
    for (;;) {
        const int sleepSeconds = statusThreadTurn(&state);
        if (sleepSeconds > 0) osSleep(static_cast<unsigned>(sleepSeconds));
    }
    return nullptr;
}
