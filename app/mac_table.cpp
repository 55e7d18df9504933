// The learned MAC address table, page by page, and the detailed counters of
// one front port.
#include "app/mac_table.h"
#include "app/rpc_errors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "app/handlers.h"
#include "app/logical_ports.h"
#include "app/param_errors.h"
#include "app/replies.h"
#include "platform/platform.h"
#include "platform/records.h"

namespace {

constexpr int MAX_PAGE = 1000;
// The port list text of an entry is built in this many bytes; only its
// leading number (the entry's lowest port) is used, and the first item always
// fits.
constexpr size_t PORT_TEXT_SIZE = 16;

// Writes one item ("7" or "3-5"), with a leading comma unless it is the
// first; the length written.
int formatItem(char (&item)[32], bool first, uint32_t from, uint32_t to)
{
    const char* separator = first ? "" : ",";
    if (from == to) return std::snprintf(item, sizeof item, "%s%u", separator, from + 1);
    return std::snprintf(item, sizeof item, "%s%u-%u", separator, from + 1, to + 1);
}

// The lowest port of an entry, 1-based, as the leading number of its port
// list text; 0 for an entry without ports.
int entryPort(const unsigned char* entry)
{
    uint32_t ports[PORT_SET_WORDS];
    readPortSet(entry, macentry::PORTS, ports);
    char text[PORT_TEXT_SIZE] = {};
    Tarq_Bitmap2numstr(ports, text, sizeof text);
    return std::atoi(text);
}

// Whether an entry is left out of the page (*skip): the switch's own address,
// and static entries by their flags or by the static table. 0, or the code
// of the failed static-table search.
int skipEntry(const unsigned char* entry, const uint8_t (&own)[6], bool* skip)
{
    *skip = std::memcmp(entry + macentry::MAC, own, sizeof own) == 0 ||
            (recGet<uint32_t>(entry, macentry::FLAGS) & macentry::FLAG_STATIC) != 0;
    if (*skip) return 0;
    uint8_t found = 0;
    if (int ret = sal_l2_static_macEntry_search(entry, &found); ret != 0) return ret;
    *skip = found != 0;
    return 0;
}

int appendEntry(cJSON* list, const unsigned char* entry)
{
    char mac[MAC_TEXT_SIZE] = {};
    uint8_t address[6];
    std::memcpy(address, entry + macentry::MAC, sizeof address);
    if (int ret = sys_util_mac2Str(address, mac); ret != 0) return ret;
    mac[sizeof mac - 1] = '\0';
    cJSON* item = createJsonObject();
    addJsonArrayItem(list, item);
    addJsonObjectStringItem(item, "mac", mac);
    addJsonObjectDoubleItem(item, "vlan", recGet<uint32_t>(entry, macentry::VID));
    addJsonObjectIntItem(item, "port", entryPort(entry));
    return 0;
}

// Lists the reported entries (those skipEntry keeps) from the offset-th one
// until limit are listed or the table ends; 0 or the failing call's code.
// offset counts reported entries, not positions in the platform's table, so
// a caller that pages with offset += limit gets every entry exactly once.
int fillPage(cJSON* list, uint32_t tableSize, int offset, int limit)
{
    uint8_t own[6] = {};
    if (int ret = sal_sys_macAddr_get(own); ret != 0) return ret;
    if (limit <= 0) return 0;
    int reported = 0;  // entries kept so far, those before offset included
    for (uint32_t index = 0; index < tableSize && reported - offset < limit; ++index) {
        unsigned char entry[MAC_ENTRY_SIZE] = {};
        if (int ret = sal_l2_macEntry_get(index, entry); ret != 0) return ret;
        bool skip = false;
        if (int ret = skipEntry(entry, own, &skip); ret != 0) return ret;
        if (skip) continue;
        if (reported++ < offset) continue;
        if (int ret = appendEntry(list, entry); ret != 0) return ret;
    }
    return 0;
}

// ---- Counters ----
using CounterRead = int (*)(uint32_t lport, uint64_t* value);

// One counter of the reply: a named platform read, or slot `slot` of the
// platform's counter table.
struct CounterRow {
    const char* group;  // the group object it belongs to
    const char* name;
    CounterRead read;  // null: read from the counter table
    int slot;
};

// Reply order. txPackets adds txUnicast to its slot; rxDrops reads nothing
// and sums the error counters before it (rxOversize excluded).
constexpr CounterRow COUNTERS[] = {
    {"receiveTotal", "rxPackets", sal_mib_etherStatsPkts_get, 0},
    {"receiveTotal", "rxPause", sal_mib_dot3InPauseFrames_get, 0},
    {"receiveTotal", "rxOctets", nullptr, 1},
    {"receiveTotal", "rxUnicast", nullptr, 3},
    {"receiveTotal", "rxMulticast", nullptr, 17},
    {"receiveTotal", "rxBroadcast", nullptr, 19},
    {"transmitTotal", "txOctets", nullptr, 9},
    {"transmitTotal", "txUnicast", nullptr, 11},
    {"transmitTotal", "txPackets", nullptr, 13},
    {"transmitTotal", "txMulticast", nullptr, 21},
    {"transmitTotal", "txBroadcast", nullptr, 23},
    {"transmitTotal", "txPause", sal_mib_dot3OutPauseFrames_get, 0},
    {"receiveErrorCounters", "rxCrc", sal_mib_dot3StatsFCSErrors_get, 0},
    {"receiveErrorCounters", "rxUndersize", sal_mib_etherStatsUnderSizePkts_get, 0},
    {"receiveErrorCounters", "rxOversize", sal_mib_etherStatsOverSizePkts_get, 0},
    {"receiveErrorCounters", "rxFragments", sal_mib_etherStatsFragments_get, 0},
    {"receiveErrorCounters", "rxJabber", sal_mib_etherStatsJabbers_get, 0},
    {"receiveErrorCounters", "rxDrops", nullptr, -1},
    {"receiveSizeCounters", "rx64", sal_mib_etherStatsPkts64Octets_get, 0},
    {"receiveSizeCounters", "rx65", sal_mib_etherStatsPkts65to127Octets_get, 0},
    {"receiveSizeCounters", "rx128", sal_mib_etherStatsPkts128to255Octets_get, 0},
    {"receiveSizeCounters", "rx256", sal_mib_etherStatsPkts256to511Octets_get, 0},
    {"receiveSizeCounters", "rx512", sal_mib_etherStatsPkts512to1023Octets_get, 0},
    {"receiveSizeCounters", "rx1024", sal_mib_etherStatsPkts1024to1518Octets_get, 0},
};
constexpr size_t COUNTER_COUNT = std::size(COUNTERS);

constexpr size_t rowOf(const char* name)
{
    for (size_t i = 0; i < COUNTER_COUNT; ++i)
        if (std::string_view(COUNTERS[i].name) == name) return i;
    return COUNTER_COUNT;
}
constexpr size_t TX_UNICAST = rowOf("txUnicast"), TX_PACKETS = rowOf("txPackets"),
                 RX_DROPS = rowOf("rxDrops");
constexpr size_t DROP_PARTS[] = {rowOf("rxCrc"), rowOf("rxUndersize"), rowOf("rxFragments"),
                                 rowOf("rxJabber")};
static_assert(TX_UNICAST < TX_PACKETS && RX_DROPS < COUNTER_COUNT);

// Slot k of the counter table's first entry; false when the table has no
// operation there or the read fails.
bool readSlot(int slot, uint32_t port, uint64_t* value)
{
    const mib_counter_op_t* ops = user_mibtbls[0].ops;
    return ops && ops[slot] && ops[slot](port, value) == 0;
}

// The value of row i, reading what it needs; false when a read fails.
// Sums are unsigned 64-bit and wrap.
bool counterValue(size_t i, uint32_t port, const uint64_t* earlier, uint64_t* value)
{
    *value = 0;
    if (i == RX_DROPS) {
        for (size_t part : DROP_PARTS)
            *value += earlier[part];
        return true;
    }
    const CounterRow& row = COUNTERS[i];
    if (!(row.read ? row.read(port, value) == 0 : readSlot(row.slot, port, value))) return false;
    if (i == TX_PACKETS) *value += earlier[TX_UNICAST];
    return true;
}

// Reads every counter in reply order into the groups; false at the first
// failed read.
bool fillCounters(cJSON* result, uint32_t port)
{
    uint64_t values[COUNTER_COUNT] = {};
    cJSON* group = nullptr;
    for (size_t i = 0; i < COUNTER_COUNT; ++i) {
        if (i == 0 || std::strcmp(COUNTERS[i].group, COUNTERS[i - 1].group) != 0) {
            group = createJsonObject();
            addJsonObject(result, COUNTERS[i].group, group);
        }
        if (!counterValue(i, port, values, &values[i])) return false;
        addJsonObjectLongLongUintItem(group, COUNTERS[i].name, values[i]);
    }
    return true;
}

}  // namespace

int Tarq_Bitmap2numstr(const uint32_t (&portSet)[PORT_SET_WORDS], char* text, size_t size)
{
    if (!text || size == 0) return 1;
    size_t used = strnlen(text, size);
    if (used == size) return 1;  // not a terminated text: nothing can be appended safely
    const uint32_t count = logicalPortCount();
    bool first = true;
    for (uint32_t port = 0; port < count; ++port) {
        if (!portSetHas(portSet, port)) continue;
        uint32_t last = port;
        while (last + 1 < count && portSetHas(portSet, last + 1))
            ++last;
        char item[32];
        const int length = formatItem(item, first, port, last);
        if (length < 0 || used + static_cast<size_t>(length) >= size) return 1;
        std::memcpy(text + used, item, static_cast<size_t>(length) + 1);
        used += static_cast<size_t>(length);
        first = false;
        port = last;
    }
    return 0;
}

void swxGetMacTableHandle(cJSON* request)
{
    const cJSON* params = checkCommonParams(request);
    if (!params) return;
    const int offset = getJsonIntValueForKey(params, "offset");
    const int limit = getJsonIntValueForKey(params, "limit");
    if (limit > MAX_PAGE) return sendError(request, paramError("limit: more than %d", MAX_PAGE));
    if (offset < 0) return sendError(request, paramError("offset: negative"));

    cJSON* result;
    JsonPtr reply = beginReply(request, &result);
    addJsonObjectIntItem(result, "offset", offset);
    addJsonObjectIntItem(result, "limit", limit);
    uint32_t tableSize = 0;
    if (int ret = sal_l2_macTbl_generate(&tableSize); ret != 0) return sendError(request, ret);
    // The table always holds the switch's own address, which is not reported.
    addJsonObjectDoubleItem(result, "totalCount", tableSize > 0 ? tableSize - 1.0 : 0.0);
    cJSON* list = createJsonArray();
    addJsonObject(result, "macList", list);
    if (int ret = fillPage(list, tableSize, offset, limit); ret != 0) return sendError(request, ret);
    sendReply(std::move(reply));
}

void swxGetDetailedPortStatisticsHandle(cJSON* request)
{
    const cJSON* params = getJsonObjectForKey(request, "params");
    const int number = getJsonIntValueForKey(params, "port");
    const uint32_t port = wirePortToLogical(number);
    if (!getJsonStringValueForKey(params, "deviceId"))
        return sendError(request, paramError("deviceId: missing or not a text"));
    if (const uint32_t frontCount = frontPortCount(logicalPortCount()); port >= frontCount)
        return sendError(request, paramError("port: not a front port from 1 to %u", frontCount));
    cJSON* result;
    JsonPtr reply = beginReply(request, &result);
    addJsonObjectIntItem(result, "port", number);
    // A failed read is answered as a parameter error, not with the platform's code.
    if (!fillCounters(result, port))
        return sendError(request, paramError("port: its counters could not be read"));
    sendReply(std::move(reply));
}
