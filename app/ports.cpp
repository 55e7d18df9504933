// Port settings of the front ports: description, link speed (or disabled) and
// duplex.
//
// Two kinds of front port: the full-setting ports take every speed and a
// duplex; the last two front ports (the uplinks) take no 10 Mb/s and no duplex.
#include "app/ports.h"
#include "app/rpc_errors.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "app/config_areas.h"
#include "app/handlers.h"
#include "app/logical_ports.h"
#include "app/param_errors.h"
#include "app/replies.h"
#include "linux/platform_api.h"
#include "platform/platform.h"

const char* speedCodeWord(uint32_t code)
{
    switch (code) {
        case SPEED_10M:
            return "10Mbps";
        case SPEED_100M:
            return "100Mbps";
        case SPEED_1G:
            return "1Gbps";
        case SPEED_AUTO:
            return "AUTO";
        case SPEED_DISABLED:
            return "DISABLED";
        default:
            return nullptr;
    }
}

namespace {

// Description, link speed and duplex are texts of at most 127 characters
// (128-byte buffers on the platform's side); a longer one is refused whole.
// The last two front ports take the restricted settings.
constexpr uint32_t UPLINK_PORTS = 2;

unsigned pauseSeconds = 1;

struct LinkSpeed {
    std::string_view word;
    uint32_t enable;    // enable flag
    uint32_t autoFlag;  // speed record, word 0
    uint32_t code;      // speed record, word 1
    bool fullOnly;      // full-setting ports only
};
constexpr LinkSpeed LINK_SPEEDS[] = {
    {"AUTO", 1, 1, SPEED_AUTO, false},         {"10Mbps", 1, 0, SPEED_10M, true},
    {"100Mbps", 1, 0, SPEED_100M, false},      {"1Gbps", 1, 0, SPEED_1G, false},
    {"DISABLED", 0, 0, SPEED_DISABLED, false},
};

struct Duplex {
    std::string_view word;
    uint32_t autoFlag;
    uint32_t code;
};
constexpr Duplex DUPLEXES[] = {{"AUTO", 1, DUPLEX_FULL}, {"FULL", 0, DUPLEX_FULL}, {"HALF", 0, DUPLEX_HALF}};

template <typename T, size_t N>
const T* findWord(const T (&table)[N], std::string_view word)
{
    for (const T& entry : table)
        if (entry.word == word) return &entry;
    return nullptr;
}

// The wire word of a port's speed record and enable flag, or null for a
// speed code outside the table.
const char* linkSpeedWord(const uint32_t (&speed)[2], uint32_t enabled)
{
    if (enabled == 0) return "DISABLED";
    if (speed[0] == 1) return "AUTO";
    return speedCodeWord(speed[1]);
}

const char* duplexWord(const uint32_t (&duplex)[2])
{
    if (duplex[0] == 1) return "AUTO";
    if (duplex[1] == 0) return "FULL";
    if (duplex[1] == 1) return "HALF";
    return nullptr;
}

// Appends the settings of one front port; 0 or the code the request stops with.
int appendPort(cJSON* settings, uint32_t port)
{
    char description[TEXT_BUFFER_SIZE] = {};
    uint32_t speed[2] = {}, duplex[2] = {}, enabled = 0;
    int ret = sal_port_descp_get(port, description);
    if (ret == 0) ret = sal_port_speed_get(port, speed);
    if (ret == 0) ret = sal_port_duplex_get(port, duplex);
    if (ret == 0) ret = sal_port_enable_get(port, &enabled);
    if (ret != 0) return ret;
    description[TEXT_BUFFER_SIZE - 1] = '\0';
    const char* speedText = linkSpeedWord(speed, enabled);
    const char* duplexText = duplexWord(duplex);
    if (!speedText || !duplexText)
        return paramError("settings: port %u has a speed or duplex this agent cannot name", port + 1);

    cJSON* item = createJsonObject();
    addJsonArrayItem(settings, item);
    addJsonObjectIntItem(item, "number", static_cast<int32_t>(port + 1));
    addJsonObjectStringItem(item, "name", description);
    addJsonObjectStringItem(item, "linkSpeed", speedText);
    addJsonObjectStringItem(item, "duplex", duplexText);
    return 0;
}

// A port's link settings as the platform holds them.
struct LinkRecords {
    uint32_t speed[2];   // auto flag, speed code
    uint32_t duplex[2];  // auto flag, duplex code
    uint32_t enabled;
};

// Reads speed and duplex twice (the first pair is the base of the new
// settings, the second stays the current one) and the enable flag.
int readLinkRecords(uint32_t port, LinkRecords& wanted, LinkRecords& current)
{
    wanted = LinkRecords{};
    current = LinkRecords{};
    int ret = sal_port_speed_get(port, wanted.speed);
    if (ret == 0) ret = sal_port_duplex_get(port, wanted.duplex);
    if (ret == 0) ret = sal_port_speed_get(port, current.speed);
    if (ret == 0) ret = sal_port_duplex_get(port, current.duplex);
    if (ret == 0) ret = sal_port_enable_get(port, &current.enabled);
    return ret;
}

bool sameSpeed(const LinkRecords& a, const LinkRecords& b)
{
    return a.speed[0] == b.speed[0] && a.speed[1] == b.speed[1] && a.enabled == b.enabled;
}

bool sameDuplex(const LinkRecords& a, const LinkRecords& b)
{
    return a.duplex[0] == b.duplex[0] && a.duplex[1] == b.duplex[1];
}

// Writes what changed. A port whose settings already match keeps them
// untouched. The enable flag counts as part of the speed: a port disabled
// behind an unchanged speed record must still come up when asked to. At
// 1 Gb/s the duplex goes first. The platform's answers to these writes are
// not reported: a refused change does not stop the request.
void writeLink(uint32_t port, const LinkRecords& wanted, const LinkRecords& current, bool withDuplex)
{
    if (sameSpeed(wanted, current) && (!withDuplex || sameDuplex(wanted, current))) return;
    const bool duplexFirst = wanted.speed[1] == SPEED_1G;
    if (withDuplex && duplexFirst) sal_port_duplex_set(port, wanted.duplex[0], wanted.duplex[1]);
    sal_port_speed_set(port, wanted.speed[0], wanted.speed[1]);
    if (withDuplex && !duplexFirst) sal_port_duplex_set(port, wanted.duplex[0], wanted.duplex[1]);
    sal_port_enable_set(port, wanted.enabled);
}

// 0 when the member is a text that fits its buffer, else the parameter error.
int readText(const cJSON* item, const char* key, const char** text)
{
    *text = getJsonStringValueForKey(item, key);
    if (!*text) return paramError("%s: missing or not a text", key);
    if (strnlen(*text, TEXT_BUFFER_SIZE) >= TEXT_BUFFER_SIZE)
        return paramError("%s: longer than %zu characters", key, TEXT_BUFFER_SIZE - 1);
    return 0;
}

// One checked item: the port, its description and the wanted link words.
struct PortChange {
    uint32_t port;
    const char* name;
    const LinkSpeed* speed;
    const Duplex* duplex;  // null on an uplink, which takes no duplex
};

// Decodes and checks one item; 0 or the parameter error. Every item must
// carry all three texts, each short enough for its buffer.
int decodePortItem(const cJSON* item, uint32_t frontCount, PortChange& change)
{
    int number = 0;
    if (!getJsonIntegerForKey(item, "number", &number)) return paramError("number: not an integer");
    const uint32_t port = wirePortToLogical(number);
    const char *name, *linkSpeed, *duplex;
    int ret = readText(item, "name", &name);
    if (ret == 0) ret = readText(item, "linkSpeed", &linkSpeed);
    if (ret == 0) ret = readText(item, "duplex", &duplex);
    if (ret != 0) return ret;
    if (sal_util_isInValid_PortDes_ret(name) != 0)
        return paramError("name: not a port description the switch takes");
    // A number that is no front port is a parameter error, whatever the
    // platform would say about that index.
    if (port >= frontCount) return paramError("number: not a front port from 1 to %u", frontCount);
    const bool fullSetting = port + UPLINK_PORTS < frontCount;
    const LinkSpeed* speed = findWord(LINK_SPEEDS, linkSpeed);
    if (!speed) return paramError("linkSpeed: not AUTO, 10Mbps, 100Mbps, 1Gbps or DISABLED");
    if (speed->fullOnly && !fullSetting)
        return paramError("linkSpeed: %s is not offered on an uplink", linkSpeed);
    const Duplex* mode = nullptr;
    if (fullSetting && !(mode = findWord(DUPLEXES, duplex)))
        return paramError("duplex: not AUTO, FULL or HALF");
    change = {port, name, speed, mode};
    return 0;
}

// Applies one checked item; 0 or the code the request stops with.
int applyPortChange(const PortChange& change)
{
    LinkRecords wanted, current;
    if (int ret = readLinkRecords(change.port, wanted, current); ret != 0) return ret;
    wanted.speed[0] = change.speed->autoFlag;
    wanted.speed[1] = change.speed->code;
    wanted.enabled = change.speed->enable;
    if (change.duplex) {
        wanted.duplex[0] = change.duplex->autoFlag;
        wanted.duplex[1] = change.duplex->code;
    }
    if (int ret = sal_port_descp_set(change.port, change.name); ret != 0) return ret;
    writeLink(change.port, wanted, current, change.duplex != nullptr);
    return 0;
}

// Decodes the whole list, then applies it; 0 or the code to answer.
int setPorts(const cJSON* settings)
{
    const uint32_t frontCount = frontPortCount(logicalPortCount());
    std::vector<PortChange> changes(static_cast<size_t>(getJsonArraySize(settings)));
    for (size_t i = 0; i < changes.size(); ++i)
        if (int ret = decodePortItem(getJsonArrayItem(settings, static_cast<int>(i)), frontCount, changes[i]);
            ret != 0)
            return inListItem("settings", static_cast<int>(i), ret);
    for (size_t i = 0; i < changes.size(); ++i)
        if (int ret = applyPortChange(changes[i]); ret != 0)
            return inListItem("settings", static_cast<int>(i), ret);
    return 0;
}

// Every front port's settings; 0 or the failing read's code.
int listPorts(cJSON* settings)
{
    const uint32_t frontCount = frontPortCount(logicalPortCount());
    for (uint32_t port = 0; port < frontCount; ++port)
        if (int ret = appendPort(settings, port); ret != 0) return ret;
    return 0;
}

}  // namespace

void setPortSettingsPause(unsigned seconds)
{
    pauseSeconds = seconds;
}

void swxGetCurrentPortSettingsHandle(cJSON* request)
{
    if (!checkCommonParams(request)) return;
    cJSON* settings;
    JsonPtr reply = beginListReply(request, "settings", &settings);
    if (int ret = listPorts(settings); ret != 0) return sendError(request, ret);
    sendReply(std::move(reply));
}

// Every item is checked before any port changes: a request with one bad item
// changes nothing.
void swxSetCurrentPortSettingsHandle(cJSON* request)
{
    const cJSON* params = checkCommonParams(request);
    if (!params) return;
    const cJSON* settings = requireSettingsList(request, params);
    if (!settings) return;
    if (int ret = setPorts(settings); ret != 0) return sendError(request, ret);
    osSleep(pauseSeconds);
    sendDeviceIdReply(request);
}

int capturePorts(cJSON* settings)
{
    return listPorts(settings);
}

int restorePorts(const cJSON* settings)
{
    return setPorts(settings);
}
