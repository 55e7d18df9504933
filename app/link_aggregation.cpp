// Link aggregation: which front ports belong to which of the eight groups,
// and moving ports between groups.
//
// A set request checks every item against a working copy of all groups before
// anything on the switch changes; only then are the changed groups taken down
// and every existing group built anew.
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/config_areas.h"
#include "app/handlers.h"
#include "app/logical_ports.h"
#include "app/param_errors.h"
#include "app/replies.h"
#include "app/rpc_errors.h"
#include "platform/platform.h"
#include "platform/records.h"

namespace {

enum class GroupKind { Disabled, Lacp, Static };

struct Group {
    GroupKind kind;
    uint32_t members[PORT_SET_WORDS];
};

struct Groups {
    Group group[TRUNK_GROUP_NUM];
};

// Logical port that stands for group g.
uint32_t groupPort(uint32_t frontCount, int g)
{
    return frontCount + static_cast<uint32_t>(g);
}

GroupKind kindOfRole(int role)
{
    if (role == ROLE_LACP) return GroupKind::Lacp;
    if (role == ROLE_STATIC) return GroupKind::Static;
    return GroupKind::Disabled;
}

// Reads a group's member set; bits of ports the switch does not have are dropped.
int readMembers(int g, uint32_t portCount, uint32_t (&members)[PORT_SET_WORDS])
{
    uint32_t raw[PORT_SET_WORDS] = {};
    if (int ret = sal_trunk_member_get(static_cast<uint32_t>(g), raw); ret != 0) return ret;
    std::memset(members, 0, sizeof members);
    for (uint32_t port = 0; port < portCount; ++port)
        if (portSetHas(raw, port)) portSetAdd(members, port);
    return 0;
}

int readGroups(Groups& groups, uint32_t portCount)
{
    const uint32_t frontCount = frontPortCount(portCount);
    for (int g = 0; g < TRUNK_GROUP_NUM; ++g) {
        groups.group[g].kind = kindOfRole(sys_trunk_portRole_ret(groupPort(frontCount, g)));
        if (int ret = readMembers(g, portCount, groups.group[g].members); ret != 0) return ret;
    }
    return 0;
}

// The group index a "groupId" text names, or -1. The number is the text's
// leading decimal digits (after optional white space and sign); "NORMAL" is
// handled by the caller.
int parseGroupId(const char* text)
{
    long number = std::strtol(text, nullptr, 10);
    return number >= 1 && number <= TRUNK_GROUP_NUM ? static_cast<int>(number - 1) : -1;
}

// Moves one port in the working copy as the item asks; 0 or RPC_INVALID_PARAMS.
int applyItem(const cJSON* item, uint32_t frontCount, Groups& working)
{
    int number = 0;
    if (!getJsonIntegerForKey(item, "number", &number)) return paramError("number: not an integer");
    const uint32_t port = wirePortToLogical(number);
    if (port >= frontCount) return paramError("number: not a front port from 1 to %u", frontCount);
    for (Group& group : working.group)
        portSetDel(group.members, port);
    const char* groupId = getJsonStringValueForKey(item, "groupId");
    if (!groupId) return paramError("groupId: missing or not a text");
    if (std::strcmp(groupId, "NORMAL") == 0) return 0;
    const int g = parseGroupId(groupId);
    if (g < 0) return paramError("groupId: not \"NORMAL\" or a group from 1 to %d", TRUNK_GROUP_NUM);
    Group& group = working.group[g];
    if (group.kind == GroupKind::Disabled) group.kind = GroupKind::Static;  // a new group is static
    portSetAdd(group.members, port);
    return 0;
}

// Member sets hold only bits of logical ports (readMembers, applyItem), so
// counting whole words counts logical ports.
bool anyGroupTooLarge(const Groups& working)
{
    for (const Group& group : working.group) {
        int ports = 0;
        for (uint32_t word : group.members)
            ports += std::popcount(word);
        if (ports > TRUNK_MAX_MEMBERS) return true;
    }
    return false;
}

// Deletes the groups whose membership the request changes and that exist now.
int takeDownChangedGroups(const Groups& current, const Groups& working, uint32_t portCount)
{
    const uint32_t frontCount = frontPortCount(portCount);
    const size_t words = (portCount + 31) / 32;
    for (int g = 0; g < TRUNK_GROUP_NUM; ++g) {
        bool changed =
            std::memcmp(current.group[g].members, working.group[g].members, words * sizeof(uint32_t)) != 0;
        if (!changed) continue;
        int role = sys_trunk_portRole_ret(groupPort(frontCount, g));
        if (role != ROLE_LACP && role != ROLE_STATIC) continue;
        if (int ret = sal_trunk_group_del(static_cast<uint32_t>(g)); ret != 0) return ret;
    }
    return 0;
}

// Builds every group that has a kind, changed or not.
int buildGroups(const Groups& working)
{
    for (int g = 0; g < TRUNK_GROUP_NUM; ++g) {
        const Group& group = working.group[g];
        int ret = 0;
        if (group.kind == GroupKind::Lacp)
            ret = sal_lacp_activeMode_set(static_cast<uint32_t>(g), group.members);
        if (group.kind == GroupKind::Static)
            ret = sal_trunk_staticMember_set(static_cast<uint32_t>(g), group.members);
        if (ret != 0) return ret;
    }
    return 0;
}

}  // namespace

void swxGetLinkAggregationSettingsHandle(cJSON* request)
{
    if (!checkCommonParams(request)) return;
    cJSON* settings;
    JsonPtr reply = beginListReply(request, "settings", &settings);

    const uint32_t frontCount = frontPortCount(logicalPortCount());
    int groupOf[PORT_SET_BITS] = {};  // 1-based group per front port, 0 for none
    for (int g = 0; g < TRUNK_GROUP_NUM; ++g) {
        uint32_t members[PORT_SET_WORDS];
        if (int ret = readMembers(g, frontCount, members); ret != 0) return sendError(request, ret);
        for (uint32_t port = 0; port < frontCount; ++port)
            if (portSetHas(members, port)) groupOf[port] = g + 1;  // the highest group wins
    }
    for (uint32_t port = 0; port < frontCount; ++port) {
        cJSON* item = createJsonObject();
        addJsonArrayItem(settings, item);
        addJsonObjectIntItem(item, "number", static_cast<int32_t>(port + 1));
        addJsonObjectStringItem(item, "groupId",
                                groupOf[port] ? std::to_string(groupOf[port]).c_str() : "NORMAL");
    }
    sendReply(std::move(reply));
}

void swxSetLinkAggregationSettingsHandle(cJSON* request)
{
    const cJSON* params = checkCommonParams(request);
    if (!params) return;
    const cJSON* settings = getJsonObjectForKey(params, "settings");
    if (!settings) return sendError(request, paramError("settings: missing"));

    const uint32_t portCount = logicalPortCount();
    Groups current{};
    if (int ret = readGroups(current, portCount); ret != 0) return sendError(request, ret);
    Groups working = current;
    for (int i = 0, n = getJsonArraySize(settings); i < n; ++i) {
        if (int ret = applyItem(getJsonArrayItem(settings, i), frontPortCount(portCount), working); ret != 0)
            return sendError(request, inListItem("settings", i, ret));
    }
    if (anyGroupTooLarge(working)) return sendError(request, E_TRUNK_MEMBERS);

    if (int ret = takeDownChangedGroups(current, working, portCount); ret != 0)
        return sendError(request, ret);
    if (int ret = buildGroups(working); ret != 0) return sendError(request, ret);
    sendDeviceIdReply(request);
}

int captureGroups(cJSON* groups)
{
    Groups current{};
    if (int ret = readGroups(current, logicalPortCount()); ret != 0) return ret;
    for (const Group& group : current.group) {
        cJSON* entry = createJsonArray();
        addJsonArrayItem(groups, entry);
        addJsonArrayItem(entry, cJSON_CreateNumber(static_cast<double>(group.kind)));
        for (uint32_t word : group.members)
            addJsonArrayItem(entry, cJSON_CreateNumber(word));
    }
    return 0;
}

int restoreGroups(const cJSON* groups)
{
    if (getJsonArraySize(groups) != TRUNK_GROUP_NUM) return RPC_INTERNAL_ERROR;
    Groups before{};
    for (int g = 0; g < TRUNK_GROUP_NUM; ++g) {
        const cJSON* entry = getJsonArrayItem(groups, g);
        if (getJsonArraySize(entry) != 1 + static_cast<int>(PORT_SET_WORDS)) return RPC_INTERNAL_ERROR;
        const double kind = cJSON_GetNumberValue(getJsonArrayItem(entry, 0));
        if (kind != 0 && kind != 1 && kind != 2) return RPC_INTERNAL_ERROR;
        before.group[g].kind = static_cast<GroupKind>(kind);
        for (size_t w = 0; w < PORT_SET_WORDS; ++w)
            before.group[g].members[w] =
                static_cast<uint32_t>(cJSON_GetNumberValue(getJsonArrayItem(entry, static_cast<int>(w) + 1)));
    }
    const uint32_t portCount = logicalPortCount();
    Groups current{};
    if (int ret = readGroups(current, portCount); ret != 0) return ret;
    if (int ret = takeDownChangedGroups(current, before, portCount); ret != 0) return ret;
    return buildGroups(before);
}
