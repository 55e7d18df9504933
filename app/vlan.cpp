// VLANs: listing every VLAN with the role of each logical port in it, and
// creating, renaming and deleting VLANs and changing the ports' roles.
//
// Nothing about VLANs is kept between requests; every answer is read from the
// platform when the request arrives. A request that stops part-way keeps what
// it already changed.
#include <algorithm>
#include <cstring>
#include <string_view>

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

// Writes the name only when it differs from the current one. An update item
// must carry a name: without one there is nothing to give the platform's copy,
// so the item is a parameter error.
int renameVlan(uint32_t vid, const char* name)
{
    if (!name) return paramError("name: missing or not a text");
    char wanted[VLAN_NAME_SIZE] = {};
    if (int ret = sys_util_namestrcpy(wanted, name); ret != 0) return ret;
    wanted[VLAN_NAME_SIZE - 1] = '\0';
    char current[VLAN_NAME_SIZE] = {};
    if (int ret = sal_vlan_name_get(vid, current); ret != 0) return ret;
    current[VLAN_NAME_SIZE - 1] = '\0';
    return std::strcmp(wanted, current) == 0 ? 0 : sal_vlan_name_set(vid, wanted);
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

// Gives the port the role `included` names in the VLAN. The port index goes
// to the platform unchecked (it refuses ports it does not have) and indexes
// nothing of ours.
int setPortRole(const VlanItem& vlan, uint32_t port, const char* included)
{
    uint32_t mode = 0;
    if (int ret = sal_vlan_portAdminMode_get(port, &mode); ret != 0) return ret;
    const std::string_view role = included ? included : "";
    int ret = 0;
    if (role == "ACCESS") {
        ret = ensureMode(port, mode, MODE_ACCESS);
        return ret != 0 ? ret : sal_vlan_portAdminPvid_set(port, vlan.id);
    }
    if (role == "TRUNK") {
        ret = ensureMode(port, mode, MODE_TRUNK);
        return ret != 0 ? ret : changeTrunkAllowed(port, vlan.id, true);
    }
    if (role == "CUSTOM") {
        ret = ensureMode(port, mode, MODE_CUSTOM);
        // A custom port joins as an untagged member.
        return ret != 0 ? ret : sal_vlan_portAdminVlanMembership_set(port, vlan.id, MEMBER_UNTAGGED);
    }
    if (role == "NONE") return removePort(vlan, port, mode);
    return paramError("included: not ACCESS, TRUNK, CUSTOM or NONE");
}

int updateVlan(const cJSON* item, const VlanItem& vlan)
{
    if (int ret = renameVlan(vlan.id, getJsonStringValueForKey(item, "name")); ret != 0) return ret;
    const cJSON* portMembers = getJsonObjectForKey(item, "portMembers");
    if (!portMembers) return paramError("portMembers: missing");
    for (int i = 0, n = getJsonArraySize(portMembers); i < n; ++i) {
        const cJSON* member = getJsonArrayItem(portMembers, i);
        int number = 0;
        if (!getJsonIntegerForKey(member, "number", &number))
            return inListItem("portMembers", i, paramError("number: not an integer"));
        uint32_t port = wirePortToLogical(number);
        if (int ret = setPortRole(vlan, port, getJsonStringValueForKey(member, "included")); ret != 0)
            return inListItem("portMembers", i, ret);
    }
    return 0;
}

// Treats one item completely; 0 or the code the request stops with. The VLAN
// is created before "delete" is read, so "YES" for a missing VLAN creates it
// and deletes it again.
int applyVlanItem(const cJSON* item, uint32_t defaultVid, uint32_t portCount)
{
    int id = 0;
    if (!getJsonIntegerForKey(item, "id", &id) || id < 0 || id > VLAN_ID_MAX)
        return paramError("id: not an integer from 0 to %d", VLAN_ID_MAX);
    VlanItem vlan{static_cast<uint32_t>(id), defaultVid, portCount, {}};
    if (int ret = openVlan(vlan); ret != 0) return ret;
    const char* del = getJsonStringValueForKey(item, "delete");
    const std::string_view action = del ? del : "";
    if (action == "YES") return deleteVlan(vlan);
    if (action == "NO") return updateVlan(item, vlan);
    return paramError("delete: not \"YES\" or \"NO\"");
}

}  // namespace

void swxGetVlanSettingsHandle(cJSON* request)
{
    if (!checkCommonParams(request)) return;
    cJSON* settings;
    JsonPtr reply = beginListReply(request, "settings", &settings);

    uint32_t vlanCount = 0;
    if (int ret = sal_vlan_operEntryNum_get(&vlanCount); ret != 0) return sendError(request, ret);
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
        if (int ret = appendPortMembers(members, entry, portCount); ret != 0) return sendError(request, ret);
    }
    sendReply(std::move(reply));
}

void swxSetVlanSettingsHandle(cJSON* request)
{
    const cJSON* params = checkCommonParams(request);
    if (!params) return;
    uint32_t defaultVid = 0;
    if (int ret = sal_vlan_defaultVid_get(&defaultVid); ret != 0) return sendError(request, ret);
    const cJSON* settings = getJsonObjectForKey(params, "settings");
    if (!settings) return sendError(request, paramError("settings: missing"));

    const uint32_t portCount = logicalPortCount();
    for (int i = 0, n = getJsonArraySize(settings); i < n; ++i) {
        if (int ret = applyVlanItem(getJsonArrayItem(settings, i), defaultVid, portCount); ret != 0)
            return sendError(request, inListItem("settings", i, ret));
    }
    sendDeviceIdReply(request);
}
