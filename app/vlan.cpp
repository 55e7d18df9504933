// VLANs: listing every VLAN with the role of each logical port in it, and
// creating, renaming and deleting VLANs and changing the ports' roles.
//
// Nothing about VLANs is kept between requests; every answer is read from the
// platform when the request arrives. A set request is decoded and checked
// whole before anything changes; a platform failure while applying it stops
// it there and keeps what it already changed.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "app/config_areas.h"
#include "app/handlers.h"
#include "app/logical_ports.h"
#include "app/param_errors.h"
#include "app/replies.h"
#include "app/rpc_errors.h"
#include "platform/platform.h"
#include "platform/records.h"

namespace {

// VLAN ids index the 4096-bit VLAN set; no other id may reach it.
constexpr int VLAN_ID_MAX = 4095;

const char* modeWord(uint32_t mode)
{
    switch (mode) {
        case MODE_CUSTOM:
            return "CUSTOM";
        case MODE_ACCESS:
            return "ACCESS";
        case MODE_TRUNK:
            return "TRUNK";
        default:
            return nullptr;
    }
}

// ---- Listing -------------------------------------------------------------

// Appends one object per logical port telling whether and how it takes part
// in the VLAN of the entry record; 0 or the failed call's code.
int appendPortMembers(cJSON* members, const unsigned char* entry, uint32_t count)
{
    uint32_t memberSet[PORT_SET_WORDS], untaggedSet[PORT_SET_WORDS];
    readPortSet(entry, vlanentry::MEMBERS, memberSet);
    readPortSet(entry, vlanentry::UNTAGGED, untaggedSet);
    for (uint32_t port = 0; port < count; ++port) {
        cJSON* member = createJsonObject();
        addJsonArrayItem(members, member);
        addJsonObjectIntItem(member, "number", static_cast<int32_t>(port + 1));
        uint32_t mode = 0;
        if (int ret = sal_vlan_portAdminMode_get(port, &mode); ret != 0) return ret;
        bool belongs = portSetHas(untaggedSet, port) || portSetHas(memberSet, port);
        // A member port in a mode the agent has no word for gets no "included".
        if (const char* word = belongs ? modeWord(mode) : "NONE")
            addJsonObjectStringItem(member, "included", word);
    }
    return 0;
}

// ---- Changing ------------------------------------------------------------

// One item of a set request: the VLAN it works on and what the request read once.
struct VlanItem {
    uint32_t id;                       // 0..VLAN_ID_MAX
    uint32_t defaultVid;               // the platform's default VLAN, never deleted
    uint32_t portCount;                // logical ports, bounded by PORT_SET_BITS
    uint32_t members[PORT_SET_WORDS];  // member ports as read (or created) for this item
};

// Adds the VLAN to (add) or removes it from a trunk port's allowed VLAN set.
int changeTrunkAllowed(uint32_t port, uint32_t vid, bool add)
{
    uint32_t allowed[VLAN_SET_WORDS] = {};
    if (int ret = sal_vlan_portTrunkAllowedVlan_get(port, allowed); ret != 0) return ret;
    const uint32_t bit = 1u << (vid % 32);
    if (add) {
        allowed[vid / 32] |= bit;
    } else {
        allowed[vid / 32] &= ~bit;
    }
    return sal_vlan_portTrunkAllowedVlan_set(port, allowed);
}

// Leaves the port a custom port outside the default VLAN.
int detachToCustom(uint32_t port, uint32_t defaultVid)
{
    if (int ret = sal_vlan_portAdminMode_set(port, MODE_CUSTOM); ret != 0) return ret;
    return sal_vlan_portAdminVlanMembership_set(port, defaultVid, MEMBER_NONE);
}

// Sets the port mode unless the port already has it.
int ensureMode(uint32_t port, uint32_t current, uint32_t wanted)
{
    return current == wanted ? 0 : sal_vlan_portAdminMode_set(port, wanted);
}

// Finds the VLAN, creating it with the platform's default name when it does
// not exist, and takes its member ports.
int openVlan(VlanItem& vlan)
{
    unsigned char entry[VLAN_ENTRY_SIZE] = {};
    if (sal_vlan_adminEntry_get(vlan.id, entry) != 0) {
        std::memset(entry, 0, sizeof entry);
        if (int ret = sal_vlan_nameStr_get(vlan.id, "VLAN", entry); ret != 0) return ret;
        if (int ret = sal_vlan_adminEntry_create(vlan.id, entry); ret != 0) return ret;
    }
    readPortSet(entry, vlanentry::MEMBERS, vlan.members);
    return 0;
}

// Takes every port out of the VLAN about to be deleted: its access ports become
// custom ports, and trunk ports that carry it stop carrying it.
int releasePorts(const VlanItem& vlan)
{
    for (uint32_t port = 0; port < vlan.portCount; ++port) {
        uint32_t pvid = 0, mode = 0, membership = 0;
        int ret = sal_vlan_portAdminPvid_get(port, &pvid);
        if (ret == 0) ret = sal_vlan_portAdminMode_get(port, &mode);
        if (ret == 0 && pvid == vlan.id && mode == MODE_ACCESS) ret = detachToCustom(port, vlan.defaultVid);
        if (ret == 0 && pvid != vlan.id && mode == MODE_TRUNK) {
            ret = sal_vlan_portAdminVlanMembership_get(port, vlan.id, &membership);
            if (ret == 0 && (membership == MEMBER_TAGGED || membership == MEMBER_UNTAGGED))
                ret = changeTrunkAllowed(port, vlan.id, false);
        }
        if (ret != 0) return ret;
    }
    return 0;
}

// Deletes the static MAC entries of the VLAN; every slot of the table is read.
int removeStaticMacEntries(uint32_t vid)
{
    static constexpr uint8_t NO_MAC[6] = {};
    for (uint32_t slot = 0; slot < STATIC_MAC_SLOTS; ++slot) {
        unsigned char entry[MAC_ENTRY_SIZE] = {};
        if (int ret = sal_l2_static_macEntry_get(slot, entry); ret != 0) return ret;
        bool isStatic = (recGet<uint32_t>(entry, macentry::FLAGS) & macentry::FLAG_STATIC) != 0;
        bool hasMac = std::memcmp(entry + macentry::MAC, NO_MAC, sizeof NO_MAC) != 0;
        if (!isStatic || !hasMac || recGet<uint32_t>(entry, macentry::VID) != vid) continue;
        if (int ret = sal_l2_static_macEntry_del(entry); ret != 0) return ret;
    }
    return 0;
}

// Asks the platform to forget the addresses it learned in the VLAN.
int clearLearnedMacEntries(uint32_t vid)
{
    unsigned char request[MAC_CLEAR_SIZE] = {};
    request[1] = 1;
    recSet<uint32_t>(request, macclear::VID, vid);
    return sal_l2_macEntry_clear(request);
}

int deleteVlan(const VlanItem& vlan)
{
    if (vlan.id == vlan.defaultVid) return paramError("id: the default VLAN, which cannot be deleted");
    int ret = releasePorts(vlan);
    if (ret == 0) ret = removeStaticMacEntries(vlan.id);
    if (ret == 0) ret = sal_vlan_adminEntry_destroy(vlan.id);
    if (ret == 0) ret = clearLearnedMacEntries(vlan.id);
    if (ret == 0) ret = sal_custom_igmp_set_to_default(vlan.id);
    if (ret == 0) ret = sal_custom_mld_set_to_default(vlan.id);
    return ret;
}

// "NONE": takes a port out of the VLAN, but only a logical port the VLAN's
// record lists as a member. mode is the port mode read once for this port.
int removePort(const VlanItem& vlan, uint32_t port, uint32_t mode)
{
    if (port >= vlan.portCount || !portSetHas(vlan.members, port)) return 0;
    switch (mode) {
        case MODE_TRUNK: {
            if (vlan.id != vlan.defaultVid) return changeTrunkAllowed(port, vlan.id, false);
            // Out of the default VLAN a trunk port carries nothing at all.
            const uint32_t noVlans[VLAN_SET_WORDS] = {};
            if (int ret = sal_vlan_portTrunkAllowedVlan_set(port, noVlans); ret != 0) return ret;
            return detachToCustom(port, vlan.defaultVid);
        }
        case MODE_ACCESS: {
            uint32_t pvid = 0;
            if (int ret = sal_vlan_portAdminPvid_get(port, &pvid); ret != 0) return ret;
            if (pvid != vlan.id) return 0;
            if (int ret = detachToCustom(port, vlan.defaultVid); ret != 0) return ret;
            // A port that turns custom may keep its native VLAN as a member
            // (the platform decides); it must leave this one either way.
            if (vlan.id == vlan.defaultVid) return 0;
            return sal_vlan_portAdminVlanMembership_set(port, vlan.id, MEMBER_NONE);
        }
        case MODE_CUSTOM:
            return sal_vlan_portAdminVlanMembership_set(port, vlan.id, MEMBER_NONE);
        default:
            return 0;
    }
}

// Gives the port the role the request names in the VLAN.
int setPortRole(const VlanItem& vlan, const VlanPortRole& member)
{
    const uint32_t port = member.port;
    uint32_t mode = 0;
    if (int ret = sal_vlan_portAdminMode_get(port, &mode); ret != 0) return ret;
    int ret = 0;
    switch (member.role) {
        case VlanRole::Access:
            ret = ensureMode(port, mode, MODE_ACCESS);
            return ret != 0 ? ret : sal_vlan_portAdminPvid_set(port, vlan.id);
        case VlanRole::Trunk:
            ret = ensureMode(port, mode, MODE_TRUNK);
            return ret != 0 ? ret : changeTrunkAllowed(port, vlan.id, true);
        case VlanRole::Custom:
            ret = ensureMode(port, mode, MODE_CUSTOM);
            // A custom port joins as an untagged member.
            return ret != 0 ? ret : sal_vlan_portAdminVlanMembership_set(port, vlan.id, MEMBER_UNTAGGED);
        case VlanRole::None:
            return removePort(vlan, port, mode);
    }
    return 0;
}

// Writes the name only when it differs from the current one.
int renameVlan(uint32_t vid, const char (&wanted)[VLAN_NAME_SIZE])
{
    char current[VLAN_NAME_SIZE] = {};
    if (int ret = sal_vlan_name_get(vid, current); ret != 0) return ret;
    current[VLAN_NAME_SIZE - 1] = '\0';
    return std::strcmp(wanted, current) == 0 ? 0 : sal_vlan_name_set(vid, wanted);
}

int updateVlan(const VlanChange& change, const VlanItem& vlan)
{
    if (int ret = renameVlan(vlan.id, change.name); ret != 0) return ret;
    for (size_t i = 0; i < change.ports.size(); ++i)
        if (int ret = setPortRole(vlan, change.ports[i]); ret != 0)
            return inListItem("portMembers", static_cast<int>(i), ret);
    return 0;
}

// Carries out one checked item; 0 or the failing call's code. The VLAN is
// created before the action is looked at, so deleting a missing VLAN
// creates it and deletes it again.
int applyVlanChange(const VlanChange& change, uint32_t defaultVid, uint32_t portCount)
{
    VlanItem vlan{change.id, defaultVid, portCount, {}};
    if (int ret = openVlan(vlan); ret != 0) return ret;
    return change.remove ? deleteVlan(vlan) : updateVlan(change, vlan);
}

std::optional<VlanRole> roleOfWord(const char* word)
{
    const std::string_view role = word ? word : "";
    if (role == "ACCESS") return VlanRole::Access;
    if (role == "TRUNK") return VlanRole::Trunk;
    if (role == "CUSTOM") return VlanRole::Custom;
    if (role == "NONE") return VlanRole::None;
    return std::nullopt;
}

// Decodes and checks the port list of an update item.
int decodePortMembers(const cJSON* portMembers, uint32_t portCount, std::vector<VlanPortRole>& ports)
{
    for (int i = 0, n = getJsonArraySize(portMembers); i < n; ++i) {
        const cJSON* member = getJsonArrayItem(portMembers, i);
        int number = 0;
        if (!getJsonIntegerForKey(member, "number", &number))
            return inListItem("portMembers", i, paramError("number: not an integer"));
        const uint32_t port = wirePortToLogical(number);
        if (port >= portCount)
            return inListItem("portMembers", i, paramError("number: not a port from 1 to %u", portCount));
        const std::optional<VlanRole> role = roleOfWord(getJsonStringValueForKey(member, "included"));
        if (!role)
            return inListItem("portMembers", i, paramError("included: not ACCESS, TRUNK, CUSTOM or NONE"));
        ports.push_back({port, *role});
    }
    return 0;
}

// Decodes and checks one item; 0 or the code the request is refused with.
// The name goes through the platform's copy here, so a name it refuses
// stops the request before anything changes.
int decodeVlanChange(const cJSON* item, uint32_t defaultVid, uint32_t portCount, VlanChange& change)
{
    int id = 0;
    if (!getJsonIntegerForKey(item, "id", &id) || id < 0 || id > VLAN_ID_MAX)
        return paramError("id: not an integer from 0 to %d", VLAN_ID_MAX);
    change.id = static_cast<uint32_t>(id);
    const char* del = getJsonStringValueForKey(item, "delete");
    const std::string_view action = del ? del : "";
    if (action == "YES") {
        change.remove = true;
        if (change.id == defaultVid) return paramError("id: the default VLAN, which cannot be deleted");
        return 0;
    }
    if (action != "NO") return paramError("delete: not \"YES\" or \"NO\"");
    // An update item must carry a name: without one there is nothing to give
    // the platform's copy.
    const char* name = getJsonStringValueForKey(item, "name");
    if (!name) return paramError("name: missing or not a text");
    if (int ret = sys_util_namestrcpy(change.name, name); ret != 0) return ret;
    change.name[VLAN_NAME_SIZE - 1] = '\0';
    const cJSON* portMembers = getJsonObjectForKey(item, "portMembers");
    if (!portMembers) return paramError("portMembers: missing");
    return decodePortMembers(portMembers, portCount, change.ports);
}

}  // namespace

int decodeVlanRequest(const cJSON* params, VlanRequest& request)
{
    if (int ret = sal_vlan_defaultVid_get(&request.defaultVid); ret != 0) return ret;
    request.portCount = logicalPortCount();
    const cJSON* settings = getJsonObjectForKey(params, "settings");
    if (!settings) return paramError("settings: missing");
    for (int i = 0, n = getJsonArraySize(settings); i < n; ++i) {
        VlanChange change;
        if (int ret = decodeVlanChange(getJsonArrayItem(settings, i), request.defaultVid, request.portCount,
                                       change);
            ret != 0)
            return inListItem("settings", i, ret);
        request.changes.push_back(std::move(change));
    }
    return 0;
}

int applyVlanRequest(const VlanRequest& request)
{
    for (size_t i = 0; i < request.changes.size(); ++i)
        if (int ret = applyVlanChange(request.changes[i], request.defaultVid, request.portCount); ret != 0)
            return inListItem("settings", static_cast<int>(i), ret);
    return 0;
}

// The listing of every VLAN with its ports' roles; 0 or the failing call's code.
static int listVlans(cJSON* settings)
{
    uint32_t vlanCount = 0;
    if (int ret = sal_vlan_operEntryNum_get(&vlanCount); ret != 0) return ret;
    // There are no more VLANs than ids; a larger count must not make us spin.
    vlanCount = std::min<uint32_t>(vlanCount, VLAN_ID_MAX + 1);
    const uint32_t portCount = logicalPortCount();
    for (uint32_t index = 0; index < vlanCount; ++index) {
        unsigned char entry[VLAN_ENTRY_SIZE] = {};
        uint32_t vid = 0;
        if (sal_vlan_adminEntrySort_get(index, &vid, entry) != 0) continue;  // skipped, not an error
        entry[vlanentry::NAME_SIZE - 1] = '\0';

        cJSON* vlan = createJsonObject();
        addJsonArrayItem(settings, vlan);
        addJsonObjectDoubleItem(vlan, "id", vid);
        addJsonObjectStringItem(vlan, "name", recText(entry, vlanentry::NAME));
        cJSON* members = createJsonArray();
        addJsonObject(vlan, "portMembers", members);
        if (int ret = appendPortMembers(members, entry, portCount); ret != 0) return ret;
    }
    return 0;
}

void swxGetVlanSettingsHandle(cJSON* request)
{
    if (!checkCommonParams(request)) return;
    cJSON* settings;
    JsonPtr reply = beginListReply(request, "settings", &settings);
    if (int ret = listVlans(settings); ret != 0) return sendError(request, ret);
    sendReply(std::move(reply));
}

int captureVlans(cJSON* settings)
{
    if (int ret = listVlans(settings); ret != 0) return ret;
    cJSON* vlan;
    cJSON_ArrayForEach(vlan, settings)
    {
        addJsonObjectStringItem(vlan, "delete", "NO");
        // A port in a mode without a word keeps whatever it has then.
        cJSON* members = getJsonObjectForKey(vlan, "portMembers");
        for (int i = getJsonArraySize(members) - 1; i >= 0; --i)
            if (!getJsonStringValueForKey(getJsonArrayItem(members, i), "included"))
                cJSON_DeleteItemFromArray(members, i);
    }
    return 0;
}

int restoreVlans(const cJSON* settings)
{
    JsonPtr params(createJsonObject());
    cJSON* items = cJSON_Duplicate(settings, true);
    if (!items) return RPC_INTERNAL_ERROR;
    addJsonObject(params.get(), "settings", items);
    // The VLANs created since go last, once no port of the listed ones is
    // left in them.
    uint32_t vlanCount = 0;
    if (int ret = sal_vlan_operEntryNum_get(&vlanCount); ret != 0) return ret;
    vlanCount = std::min<uint32_t>(vlanCount, VLAN_ID_MAX + 1);
    std::vector<uint32_t> created;
    for (uint32_t index = 0; index < vlanCount; ++index) {
        unsigned char entry[VLAN_ENTRY_SIZE] = {};
        uint32_t vid = 0;
        if (sal_vlan_adminEntrySort_get(index, &vid, entry) != 0) continue;
        bool kept = false;
        const cJSON* before;
        cJSON_ArrayForEach(before, settings) kept = kept || getJsonIntValueForKey(before, "id") == int(vid);
        if (!kept) created.push_back(vid);
    }
    for (uint32_t vid : created) {
        cJSON* removal = createJsonObject();
        cJSON_AddNumberToObject(removal, "id", vid);
        cJSON_AddStringToObject(removal, "delete", "YES");
        addJsonArrayItem(items, removal);
    }
    VlanRequest request;
    if (int ret = decodeVlanRequest(params.get(), request); ret != 0) return ret;
    return applyVlanRequest(request);
}

void swxSetVlanSettingsHandle(cJSON* request)
{
    const cJSON* params = checkCommonParams(request);
    if (!params) return;
    VlanRequest change;
    if (int ret = decodeVlanRequest(params, change); ret != 0) return sendError(request, ret);
    if (int ret = applyVlanRequest(change); ret != 0) return sendError(request, ret);
    sendDeviceIdReply(request);
}
