// Power over Ethernet on ports 1 to 16: allocation and priority of each port,
// and power cycling the devices they feed.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "app/handlers.h"
#include "app/logical_ports.h"
#include "app/param_errors.h"
#include "app/replies.h"
#include "app/rpc_errors.h"
#include "linux/platform_api.h"
#include "platform/platform.h"

namespace {

// Maximum power in 0.2 W steps at which the read-back words change.
constexpr uint8_t POWER_15W4 = 77, POWER_30W = 150;

enum class AllocationKind { Disabled, Auto, Fixed };
struct Allocation {
    std::string_view word;
    AllocationKind kind;
    uint8_t maxPower;  // fixed limits only
};
constexpr Allocation ALLOCATIONS[] = {
    {"DISABLED", AllocationKind::Disabled, 0},   {"AUTO", AllocationKind::Auto, 0},
    {"7W", AllocationKind::Fixed, 35},           {"15.4W", AllocationKind::Fixed, POWER_15W4},
    {"30.0W", AllocationKind::Fixed, POWER_30W},
};

// Indexed by the platform's priority code.
constexpr std::string_view PRIORITIES[] = {"Low", "High", "Critical"};

// The text of a member when it is a string that fits its buffer; null otherwise.
// The allocation and priority words are read into such buffers on the switch:
// a longer text is refused whole rather than cut into a word.
const char* wordOf(const cJSON* item, const char* key)
{
    const char* text = getJsonStringValueForKey(item, key);
    return text && strnlen(text, TEXT_BUFFER_SIZE) < TEXT_BUFFER_SIZE ? text : nullptr;
}

const Allocation* findAllocation(const char* word)
{
    if (!word) return nullptr;
    for (const Allocation& a : ALLOCATIONS)
        if (a.word == word) return &a;
    return nullptr;
}

// The priority code of a word, or -1.
int priorityCode(const char* word)
{
    if (!word) return -1;
    for (size_t code = 0; code < std::size(PRIORITIES); ++code)
        if (PRIORITIES[code] == word) return static_cast<int>(code);
    return -1;
}

// The fixed call sequence of one allocation; 0 or the failing call's code.
int applyAllocation(uint8_t port, const Allocation& a)
{
    int ret = 0;
    switch (a.kind) {
        case AllocationKind::Disabled:
            return sal_poe_port_pse_enable_set(port, 0);
        case AllocationKind::Auto:
            ret = sal_poe_power_th_type_config_set(port, THRESHOLD_CLASS);
            if (ret == 0) ret = sal_poe_port_classification_type_config_set(port, CLASSIFICATION_AUTO);
            break;
        case AllocationKind::Fixed:
            ret = sal_poe_port_maxpower_config_set(port, a.maxPower);
            if (ret == 0) ret = sal_poe_port_classification_type_config_set(port, CLASSIFICATION_FIXED);
            if (ret == 0) ret = sal_poe_power_th_type_config_set(port, THRESHOLD_USER);
            break;
    }
    if (ret == 0) ret = sal_poe_port_pse_enable_set(port, 1);
    return ret;
}

const char* allocationWord(uint8_t enabled, uint8_t thresholdType, uint8_t maxPower)
{
    if (enabled == 0) return "DISABLED";
    if (thresholdType != THRESHOLD_USER) return "AUTO";
    if (maxPower < POWER_15W4) return "7W";
    if (maxPower < POWER_30W) return "15.4W";
    return "30.0W";
}

// Appends one port's settings; 0 or the code the request stops with.
int appendPoePort(cJSON* settings, uint8_t port)
{
    char description[128] = {};
    uint16_t voltage = 0, current = 0, temperature = 0, power = 0;
    uint8_t mode = 0, thresholdType = 0, maxPower = 0, priority = 0, reserved = 0;
    uint8_t enabled = 0, classification = 0, scratch = 0;
    int ret = sal_port_descp_get(port, description);
    if (ret == 0) ret = sal_poe_port_measurements_query_get(port, &voltage, &current, &temperature, &power);
    if (ret == 0)
        ret = sal_poe_port_ext_config_query_get(port, &mode, &thresholdType, &maxPower, &priority, &reserved);
    if (ret == 0)
        ret = sal_poe_port_config_query_get(port, &enabled, &scratch, &scratch, &classification, &scratch,
                                            &scratch);
    if (ret != 0) return ret;
    if (priority >= std::size(PRIORITIES))
        return paramError("settings: port %d has a priority code (%d) this agent cannot name", port + 1,
                          int(priority));
    description[sizeof description - 1] = '\0';

    cJSON* item = createJsonObject();
    addJsonArrayItem(settings, item);
    addJsonObjectIntItem(item, "number", port + 1);
    addJsonObjectStringItem(item, "name", description);
    addJsonObjectDoubleItem(item, "powerConsumption", power / 10.0);
    addJsonObjectStringItem(item, "maxPowerAllocation", allocationWord(enabled, thresholdType, maxPower));
    addJsonObjectStringItem(item, "poePriority", PRIORITIES[priority].data());
    return 0;
}

// One checked item of a set request.
struct PoeChange {
    uint8_t port;
    const Allocation* allocation;
    uint8_t priority;
};

// Decodes and checks one item; 0 or the parameter error.
int decodePoeItem(const cJSON* item, PoeChange& change)
{
    const uint32_t port = wirePortToLogical(getJsonIntValueForKey(item, "number"));
    if (port >= POE_PORTS) return paramError("number: not a PoE port from 1 to %u", POE_PORTS);
    const Allocation* allocation = findAllocation(wordOf(item, "maxPowerAllocation"));
    if (!allocation) return paramError("maxPowerAllocation: not DISABLED, AUTO, 7W, 15.4W or 30.0W");
    const int priority = priorityCode(wordOf(item, "poePriority"));
    if (priority < 0) return paramError("poePriority: not Low, High or Critical");
    change = {static_cast<uint8_t>(port), allocation, static_cast<uint8_t>(priority)};
    return 0;
}

// The allocation, then the priority; 0 or the failing call's code.
int applyPoeChange(const PoeChange& change)
{
    if (int ret = applyAllocation(change.port, *change.allocation); ret != 0) return ret;
    return sal_poe_port_priority_config_set(change.port, change.priority);
}

// A port number of a cycle request: an element that is not a number counts as 0.
uint32_t cycledPort(const cJSON* element)
{
    return wirePortToLogical(cJSON_IsNumber(element) ? getJsonObjectIntValue(element) : 0);
}

}  // namespace

void swxGetPoeSettingsHandle(cJSON* request)
{
    if (!checkCommonParams(request)) return;
    cJSON* settings;
    JsonPtr reply = beginListReply(request, "settings", &settings);
    const uint32_t ports = std::min(frontPortCount(logicalPortCount()), POE_PORTS);
    for (uint32_t port = 0; port < ports; ++port)
        if (int ret = appendPoePort(settings, static_cast<uint8_t>(port)); ret != 0)
            return sendError(request, ret);
    sendReply(std::move(reply));
}

// Every item is checked before any port changes: a request with one bad item
// changes nothing.
void swxSetPoeSettingsHandle(cJSON* request)
{
    const cJSON* params = checkCommonParams(request);
    if (!params) return;
    const cJSON* settings = requireSettingsList(request, params);
    if (!settings) return;
    std::vector<PoeChange> changes(static_cast<size_t>(getJsonArraySize(settings)));
    for (size_t i = 0; i < changes.size(); ++i)
        if (int ret = decodePoeItem(getJsonArrayItem(settings, static_cast<int>(i)), changes[i]); ret != 0)
            return sendError(request, inListItem("settings", static_cast<int>(i), ret));
    for (size_t i = 0; i < changes.size(); ++i)
        if (int ret = applyPoeChange(changes[i]); ret != 0)
            return sendError(request, inListItem("settings", static_cast<int>(i), ret));
    sendDeviceIdReply(request);
}

// Every port is checked before any is cycled: a request with one bad number
// cycles nothing.
void swxCyclePowerHandle(cJSON* request)
{
    const cJSON* params = checkCommonParams(request);
    if (!params) return;
    const cJSON* ports = getJsonObjectForKey(params, "ports");
    const int count = getJsonArraySize(ports);
    if (count == 0) return sendError(request, paramError("ports: missing or empty"));
    for (int i = 0; i < count; ++i)
        if (cycledPort(getJsonArrayItem(ports, i)) >= POE_PORTS)
            return sendError(request, paramError("ports[%d]: not a PoE port from 1 to %u", i, POE_PORTS));
    for (int i = 0; i < count; ++i) {
        const auto port = static_cast<uint8_t>(cycledPort(getJsonArrayItem(ports, i)));
        if (int ret = sal_poe_port_reset_set(port, 1); ret != 0) return sendError(request, ret);
    }
    sendDeviceIdReply(request);
}
