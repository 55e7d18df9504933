// Platform calls of the switching side: VLANs, the MAC table, link
// aggregation and port settings. VLAN membership is derived from each port's
// mode and settings, so every table that shows it agrees.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/records.h"
#include "sim/sim.h"

using namespace sim;

namespace {

// Ports are numbered from 0 here, and the range covers the group ports as well as the front ones.
// A negative number converted to uint32_t becomes huge, so the single comparison refuses it too.
bool badPort(uint32_t lport)
{
    return lport >= uint32_t(kLogicalPorts);
}
// Checks the range only; whether the VLAN has been created is a separate question, answered by
// vlanExists.
bool badVid(uint32_t vid)
{
    return vid < 1 || vid > kMaxVid;
}

// Renders a port bitmap as a JSON list for the call log, counting ports from 1: a set with bits 0
// and 4 gives "[1,5]", an empty one "[]". The pointer is read without a test, so callers handle
// null first.
std::string portSetJson(const uint32_t* set)
{
    std::string out = "[";
    for (uint32_t p = 0; p < uint32_t(kLogicalPorts); ++p) {
        if (!portSetHas(set, p)) continue;
        // The opening bracket alone has length 1, so a longer string means a port is already
        // listed and a comma is due.
        if (out.size() > 1) out += ',';
        out += std::to_string(p + 1);
    }
    return out + "]";
}

// A VLAN name the platform keeps: 1 to 32 printable characters without '"'.
int checkVlanName(const char* name)
{
    // A null pointer and an empty string give the same code, so callers that pass a name straight
    // through need no null test of their own.
    if (!name || !*name) return E_EMPTY;
    if (std::strlen(name) > 32) return E_TOO_LONG;
    for (const char* p = name; *p; ++p) {
        // Bytes from 0x80 up fail whether char is signed or not: they are either negative, and so
        // below 0x20, or above 0x7e.
        if (*p < 0x20 || *p > 0x7e || *p == '"') return E_VLAN_NAME;
    }
    return 0;
}

// Builds the whole VLAN record, with both port sets computed from the current port settings at the
// time of the call. The VLAN must exist, because at() throws for an id that is not in the table.
void fillVlanEntry(const State& s, uint32_t vid, void* entry72)
{
    auto* rec = static_cast<unsigned char*>(entry72);
    // Clearing first leaves no stale caller bytes in the record and supplies the zero that ends
    // the name, since at most NAME_SIZE - 1 characters are copied over it.
    std::memset(rec, 0, VLAN_ENTRY_SIZE);
    const std::string& name = s.vlans.at(vid).name;
    std::memcpy(rec + vlanentry::NAME, name.data(), std::min(name.size(), vlanentry::NAME_SIZE - 1));
    PortSet members = vlanMembers(s, vid, false), untagged = vlanMembers(s, vid, true);
    std::memcpy(rec + vlanentry::MEMBERS, members.data(), sizeof members);
    std::memcpy(rec + vlanentry::UNTAGGED, untagged.data(), sizeof untagged);
}

// Writes one row in the record layout shared by the static and the generated table calls. The
// record is zeroed first, so bytes that no field covers read as 0.
void fillMacEntry(const MacRow& row, void* entry44)
{
    auto* rec = static_cast<unsigned char*>(entry44);
    std::memset(rec, 0, MAC_ENTRY_SIZE);
    std::memcpy(rec + macentry::PORTS, row.ports.data(), sizeof row.ports);
    std::memcpy(rec + macentry::MAC, row.mac.data(), 6);
    recSet<uint32_t>(rec, macentry::VID, row.vid);
    recSet<uint32_t>(rec, macentry::FLAGS, row.flags);
}

// Copies the address out byte by byte, so the caller's record needs no particular alignment.
Mac entryMac(const void* entry44)
{
    Mac mac{};
    std::memcpy(mac.data(), static_cast<const unsigned char*>(entry44) + macentry::MAC, 6);
    return mac;
}

// Returns the slot holding this address in this VLAN, or -1. Both parts form the key: the same
// address may sit in two VLANs as two entries.
int findStatic(const State& s, const Mac& mac, uint32_t vid)
{
    for (int i = 0; i < STATIC_MAC_SLOTS; ++i) {
        // The used flag has to be tested, because deleting an entry only clears that flag and
        // leaves the old address and VLAN in the slot.
        if (s.staticUsed[i] && s.staticMacs[i].mac == mac && s.staticMacs[i].vid == vid) return i;
    }
    return -1;
}

// The table that sal_l2_macEntry_get walks: made by sal_l2_macTbl_generate and
// kept until the next one, guarded by the model lock of the calls.
std::vector<MacRow>& generatedTable()
{
    // Created empty on first use and held outside State, so later changes to the model do not
    // alter rows already generated.
    static std::vector<MacRow> table;
    return table;
}

// Applies a change to a port's link settings. A port whose link stays up
// through a change of what it negotiates drops and regains it, as a real
// renegotiation does; a link that comes or goes is logged by settleLinks.
template <typename Change>
void relink(SimCall& c, uint32_t lport, Change change)
{
    State& s = c.mut();
    int64_t now = baseNow(s);
    // The link and what it negotiated must be captured before the change runs; afterwards the old
    // values can no longer be derived from the port.
    bool wasUp = isFront(lport) && s.ports[lport].lastLink;
    uint32_t speed = negotiatedSpeed(s, lport);
    bool full = negotiatedFull(s, lport);
    // The callback edits the port in place and returns whether anything differed. Setting the same
    // values again therefore logs no renegotiation.
    bool changed = change(s.ports[lport]);
    // Covers just the case where the link is up before and after but with another speed or duplex.
    // If port 0 stays up while its speed drops from 1 Gb/s to 100 Mb/s, the log gets "Port 1 link
    // down" and then "Port 1 link up".
    if (changed && wasUp && linkUp(s, lport, now) &&
        (negotiatedSpeed(s, lport) != speed || negotiatedFull(s, lport) != full)) {
        std::string port = "Port " + std::to_string(lport + 1);
        appendSystemLog(s, wallNow(s), 5, "%LINK-5-UPDOWN", port + " link down");
        appendSystemLog(s, wallNow(s), 5, "%LINK-5-UPDOWN", port + " link up");
    }
    // Runs even when nothing changed, and after the port has its new settings, so that links are
    // settled against the new state.
    settleLinks(s, now);
}

// Replaces the complete member list of a group; ports missing from the set leave it. All checks
// come before c.mut(), so a refused call leaves the model as it was. The result is a plain code
// that the calling function passes to finish().
int setGroup(SimCall& c, uint32_t group, const uint32_t* portSet, int role)
{
    if (group >= uint32_t(TRUNK_GROUP_NUM)) return E_GROUP;
    if (!portSet) return E_NULL;
    PortSet set{};
    int count = 0;
    // Scans every bit of the bitmap, not just those of the front ports, so a group port or a stray
    // high bit is refused with E_PORT instead of being ignored.
    for (uint32_t p = 0; p < PORT_SET_WORDS * 32; ++p) {
        if (!portSetHas(portSet, p)) continue;
        if (!isFront(p)) return E_PORT;
        portSetAdd(set.data(), p);
        ++count;
    }
    if (count > kMaxGroupMembers) return E_TRUNK_MEMBERS;
    for (uint32_t p = 0; p < uint32_t(kFrontPorts); ++p) {
        // A port may already belong to this same group, which lets a caller resend the list with
        // additions. Membership in a different group is refused; the port has to leave that one
        // first.
        int other = portSetHas(set.data(), p) ? groupOf(c.st(), p) : -1;
        if (other >= 0 && other != int(group)) return E_OTHER_GROUP;
    }
    State& s = c.mut();
    Group& g = s.groups[group];
    // Only ports that join or leave are passed on: going from ports 1 and 2 to ports 2 and 3
    // touches 1 and 3 but not 2. The comparison needs the old list, so it must run before
    // g.members is overwritten.
    for (uint32_t p = 0; p < uint32_t(kFrontPorts); ++p) {
        if (portSetHas(g.members.data(), p) != portSetHas(set.data(), p)) changeVlanConfig(s, p);
    }
    // The group has a logical port of its own, placed at kFirstGroupPort plus the group index, and
    // it is passed on even if the members stay the same.
    changeVlanConfig(s, uint32_t(kFirstGroupPort) + group);
    // A group without members does not exist.
    g.role = count ? role : ROLE_NONE;
    g.members = set;
    return 0;
}

}  // namespace

extern "C" {

// ---- VLANs ---------------------------------------------------------------------------------
int sal_vlan_operEntryNum_get(uint32_t* count)
{
    SimCall c("sal_vlan_operEntryNum_get");
    // A nonzero fault() ends the call with that code before any result is written. Most calls here
    // follow this pattern; those ending in _ret return a value instead and do not consult it.
    if (c.fault()) return c.finish(c.fault());
    if (!count) return c.finish(E_NULL);
    *count = uint32_t(c.st().vlans.size());
    c.arg("count", *count);
    return c.finish(0);
}

// Reads the VLAN at a position in the table, with index running from 0 to one less than the count
// from sal_vlan_operEntryNum_get. The position is not the VLAN id, and creating or destroying a
// VLAN between calls can shift the positions.
int sal_vlan_adminEntrySort_get(uint32_t index, uint32_t* vid, void* entry72)
{
    SimCall c("sal_vlan_adminEntrySort_get");
    c.arg("index", index);
    if (c.fault()) return c.finish(c.fault());
    if (!vid || !entry72) return c.finish(E_NULL);
    if (index >= c.st().vlans.size()) return c.finish(E_NOT_FOUND);
    // The bound was checked just above; advancing past the end of the table would be undefined
    // behaviour.
    auto it = std::next(c.st().vlans.begin(), index);
    *vid = it->first;
    fillVlanEntry(c.st(), it->first, entry72);
    c.arg("vid", *vid);
    return c.finish(0);
}

int sal_vlan_defaultVid_get(uint32_t* vid)
{
    SimCall c("sal_vlan_defaultVid_get");
    if (c.fault()) return c.finish(c.fault());
    if (!vid) return c.finish(E_NULL);
    *vid = c.st().defaultVlan;
    return c.finish(0);
}

int sal_vlan_adminEntry_get(uint32_t vid, void* entry72)
{
    SimCall c("sal_vlan_adminEntry_get");
    c.arg("vid", vid);
    if (c.fault()) return c.finish(c.fault());
    if (!entry72) return c.finish(E_NULL);
    if (badVid(vid)) return c.finish(E_VID);
    // Has to come before fillVlanEntry, which looks the VLAN up with a throwing at().
    if (!vlanExists(c.st(), vid)) return c.finish(E_NO_VLAN);
    fillVlanEntry(c.st(), vid, entry72);
    return c.finish(0);
}

// Composes a name from the prefix and the id padded to four digits, so "VLAN" with 7 gives
// "VLAN0007". It writes only the name field of the caller's record; the VLAN need not exist and
// the model does not change.
int sal_vlan_nameStr_get(uint32_t vid, const char* prefix, void* entry72)
{
    SimCall c("sal_vlan_nameStr_get");
    c.arg("vid", vid).arg("prefix", prefix);
    if (c.fault()) return c.finish(c.fault());
    if (!prefix || !entry72) return c.finish(E_NULL);
    if (badVid(vid)) return c.finish(E_VID);
    char name[64];
    int n = std::snprintf(name, sizeof name, "%s%04u", prefix, vid);
    // snprintf returns the length the full text needs, so a prefix that leaves no room for the
    // closing zero is refused rather than cut short.
    if (n < 0 || size_t(n) >= vlanentry::NAME_SIZE) return c.finish(E_TOO_LONG);
    // Zeroing the whole field removes the tail of a longer name that was there before and ends the
    // new one.
    std::memset(static_cast<unsigned char*>(entry72) + vlanentry::NAME, 0, vlanentry::NAME_SIZE);
    std::memcpy(static_cast<unsigned char*>(entry72) + vlanentry::NAME, name, size_t(n));
    return c.finish(0);
}

// Creates the VLAN with the record's name (or the default name when it is
// empty); ports join it through the port calls, not through the record.
int sal_vlan_adminEntry_create(uint32_t vid, void* entry72)
{
    SimCall c("sal_vlan_adminEntry_create");
    c.arg("vid", vid);
    // Comes before the fault check, unlike in the get calls, because the name is read from the
    // record for the log first.
    if (!entry72) return c.finish(E_NULL);
    const char* recName = static_cast<const char*>(entry72) + vlanentry::NAME;
    // strnlen bounds the read to the name field, so a field filled without a closing zero does not
    // run on into the bytes behind it.
    std::string name(recName, strnlen(recName, vlanentry::NAME_SIZE));
    c.arg("name", name.c_str());
    if (c.fault()) return c.finish(c.fault());
    if (badVid(vid)) return c.finish(E_VID);
    if (vlanExists(c.st(), vid)) return c.finish(E_EXISTS);
    if (c.st().vlans.size() >= size_t(kMaxVlans)) return c.finish(E_TABLE_FULL);
    // The default name goes into the model only; the caller's record is not updated with it.
    if (name.empty()) {
        char def[16];
        std::snprintf(def, sizeof def, "VLAN%04u", vid);
        name = def;
    }
    if (int bad = checkVlanName(name.c_str())) return c.finish(bad);
    State& s = c.mut();
    s.vlans[vid] = Vlan{name, baseNow(s)};
    return c.finish(0);
}

// Ports whose native VLAN goes fall back to the default VLAN; the VLAN's
// static and learned addresses go with it.
int sal_vlan_adminEntry_destroy(uint32_t vid)
{
    SimCall c("sal_vlan_adminEntry_destroy");
    c.arg("vid", vid);
    if (c.fault()) return c.finish(c.fault());
    if (badVid(vid)) return c.finish(E_VID);
    if (!vlanExists(c.st(), vid)) return c.finish(E_NO_VLAN);
    // The default VLAN must survive, since ports that lose their native VLAN are moved to it
    // below.
    if (vid == c.st().defaultVlan) return c.finish(E_DEFAULT_VLAN);
    if (vid == c.st().mgmtVlan) return c.finish(E_MGMT_VLAN);
    State& s = c.mut();
    s.vlans.erase(vid);
    for (uint32_t p = 0; p < uint32_t(kLogicalPorts); ++p) {
        Port& port = s.ports[p];
        if (port.pvid == vid) port.pvid = s.defaultVlan;
        // Drops the explicit membership too, so a VLAN created later under the same id does not
        // inherit it. The trunk allowed lists are left alone and keep the id.
        port.custom.erase(vid);
    }
    for (int i = 0; i < STATIC_MAC_SLOTS; ++i) {
        // Clearing the flag is enough to free the slot; searches and reads skip the data that
        // remains in it.
        if (s.staticUsed[i] && s.staticMacs[i].vid == vid) s.staticUsed[i] = false;
    }
    return c.finish(0);
}

// Returns the answer itself, 1 or 0, not an error code, so a caller must not treat 0 as success
// here.
int sal_vlan_adminEntryExist_ret(uint32_t vid)
{
    SimCall c("sal_vlan_adminEntryExist_ret", false);
    c.arg("vid", vid);
    int exists = vlanExists(c.st(), vid) ? 1 : 0;
    c.value(exists);
    return exists;
}

// The buffer must hold VLAN_NAME_SIZE bytes. snprintf never writes beyond that and always ends the
// text with a zero.
int sal_vlan_name_get(uint32_t vid, char* name40)
{
    SimCall c("sal_vlan_name_get");
    c.arg("vid", vid);
    if (c.fault()) return c.finish(c.fault());
    if (!name40) return c.finish(E_NULL);
    if (!vlanExists(c.st(), vid)) return c.finish(E_NO_VLAN);
    std::snprintf(name40, VLAN_NAME_SIZE, "%s", c.st().vlans.at(vid).name.c_str());
    return c.finish(0);
}

int sal_vlan_name_set(uint32_t vid, const char* name40)
{
    SimCall c("sal_vlan_name_set");
    c.arg("vid", vid).arg("name", name40);
    if (c.fault()) return c.finish(c.fault());
    if (!vlanExists(c.st(), vid)) return c.finish(E_NO_VLAN);
    // A null name is reported as E_EMPTY, not E_NULL, because checkVlanName makes that decision.
    // Names are not compared across VLANs, so two may share one.
    if (int bad = checkVlanName(name40)) return c.finish(bad);
    c.mut().vlans[vid].name = name40;
    return c.finish(0);
}

int sal_vlan_portAdminMode_get(uint32_t lport, uint32_t* mode)
{
    SimCall c("sal_vlan_portAdminMode_get");
    c.arg("lport", lport);
    if (c.fault()) return c.finish(c.fault());
    if (!mode) return c.finish(E_NULL);
    if (badPort(lport)) return c.finish(E_PORT);
    *mode = c.st().ports[lport].mode;
    return c.finish(0);
}

// A port that turns custom keeps the VLANs it was in, with the same tagging;
// an access port whose native VLAN is gone falls back to the default VLAN.
int sal_vlan_portAdminMode_set(uint32_t lport, uint32_t mode)
{
    SimCall c("sal_vlan_portAdminMode_set");
    c.arg("lport", lport).arg("mode", mode);
    if (c.fault()) return c.finish(c.fault());
    if (badPort(lport)) return c.finish(E_PORT);
    if (mode > MODE_TRUNK) return c.finish(E_INVALID);
    // Setting the mode a port already has succeeds without touching the model. For a custom port
    // this also keeps its membership list from being rebuilt.
    if (c.st().ports[lport].mode == mode) return c.finish(0);
    State& s = c.mut();
    Port& p = s.ports[lport];
    // The list is collected while p.mode still holds the old mode, from which the membership is
    // derived; assigning the mode first would lose it. It replaces whatever list the port kept
    // from an earlier time in custom mode.
    if (mode == MODE_CUSTOM) {
        std::map<uint32_t, uint32_t> custom;
        for (const auto& entry : s.vlans) {
            if (uint32_t code = ownMembership(s, lport, entry.first)) custom[entry.first] = code;
        }
        p.custom = std::move(custom);
    }
    p.mode = mode;
    // This test runs for every new mode, so the port never leaves the call with a native VLAN that
    // does not exist.
    if (!vlanExists(s, p.pvid)) p.pvid = s.defaultVlan;
    changeVlanConfig(s, lport);
    return c.finish(0);
}

// Gives the port's own setting, even while it is in a group; sal_vlan_portOperPvid_get gives the
// one in effect.
int sal_vlan_portAdminPvid_get(uint32_t lport, uint32_t* vid)
{
    SimCall c("sal_vlan_portAdminPvid_get");
    c.arg("lport", lport);
    if (c.fault()) return c.finish(c.fault());
    if (!vid) return c.finish(E_NULL);
    if (badPort(lport)) return c.finish(E_PORT);
    *vid = c.st().ports[lport].pvid;
    return c.finish(0);
}

// Accepts the native VLAN in any port mode, provided the VLAN exists. The mode itself stays as it
// is.
int sal_vlan_portAdminPvid_set(uint32_t lport, uint32_t vid)
{
    SimCall c("sal_vlan_portAdminPvid_set");
    c.arg("lport", lport).arg("vid", vid);
    if (c.fault()) return c.finish(c.fault());
    if (badPort(lport)) return c.finish(E_PORT);
    if (badVid(vid)) return c.finish(E_VID);
    if (!vlanExists(c.st(), vid)) return c.finish(E_NO_VLAN);
    if (c.st().ports[lport].pvid == vid) return c.finish(0);
    State& s = c.mut();
    s.ports[lport].pvid = vid;
    changeVlanConfig(s, lport);
    return c.finish(0);
}

// The VLAN a port's untagged frames go to: its group's while it is in one.
int sal_vlan_portOperPvid_get(uint32_t lport, uint32_t* vid)
{
    SimCall c("sal_vlan_portOperPvid_get");
    c.arg("lport", lport);
    if (c.fault()) return c.finish(c.fault());
    if (!vid) return c.finish(E_NULL);
    if (badPort(lport)) return c.finish(E_PORT);
    *vid = c.st().ports[carrierPort(c.st(), lport)].pvid;
    return c.finish(0);
}

// The id is checked for range only, so asking about a VLAN that was not created is not an error.
int sal_vlan_portAdminVlanMembership_get(uint32_t lport, uint32_t vid, uint32_t* membership)
{
    SimCall c("sal_vlan_portAdminVlanMembership_get");
    c.arg("lport", lport).arg("vid", vid);
    if (c.fault()) return c.finish(c.fault());
    if (!membership) return c.finish(E_NULL);
    if (badPort(lport)) return c.finish(E_PORT);
    if (badVid(vid)) return c.finish(E_VID);
    *membership = ownMembership(c.st(), lport, vid);
    c.arg("membership", *membership);
    return c.finish(0);
}

// Only a custom port takes per-VLAN membership; 2 tagged, 3 untagged, 0 none.
int sal_vlan_portAdminVlanMembership_set(uint32_t lport, uint32_t vid, uint32_t membership)
{
    SimCall c("sal_vlan_portAdminVlanMembership_set");
    c.arg("lport", lport).arg("vid", vid).arg("membership", membership);
    if (c.fault()) return c.finish(c.fault());
    if (badPort(lport)) return c.finish(E_PORT);
    if (badVid(vid)) return c.finish(E_VID);
    if (membership != MEMBER_NONE && membership != MEMBER_TAGGED && membership != MEMBER_UNTAGGED)
        return c.finish(E_INVALID);
    if (c.st().ports[lport].mode != MODE_CUSTOM) return c.finish(E_PORT_MODE);
    // Removing a membership is allowed even if the VLAN is gone, and removing one the port does
    // not have succeeds as well.
    if (membership != MEMBER_NONE && !vlanExists(c.st(), vid)) return c.finish(E_NO_VLAN);
    State& s = c.mut();
    // No membership is stored as a missing entry rather than a zero, so the list holds only tagged
    // and untagged VLANs.
    if (membership == MEMBER_NONE)
        s.ports[lport].custom.erase(vid);
    else
        s.ports[lport].custom[vid] = membership;
    changeVlanConfig(s, lport);
    return c.finish(0);
}

// Turns the stored list of ids into a bitmap of VLAN_SET_WORDS words, which the caller must
// provide in full.
int sal_vlan_portTrunkAllowedVlan_get(uint32_t lport, uint32_t vlanSet[VLAN_SET_WORDS])
{
    SimCall c("sal_vlan_portTrunkAllowedVlan_get");
    c.arg("lport", lport);
    if (c.fault()) return c.finish(c.fault());
    if (!vlanSet) return c.finish(E_NULL);
    if (badPort(lport)) return c.finish(E_PORT);
    // The loop below only sets bits, so the caller's old contents have to be cleared first.
    std::memset(vlanSet, 0, VLAN_SET_WORDS * sizeof(uint32_t));
    // The word is the id divided by 32 and the bit is the remainder: VLAN 100 is bit 4 of word 3.
    for (uint32_t vid : c.st().ports[lport].trunkAllowed)
        vlanSet[vid / 32] |= 1u << (vid % 32);
    return c.finish(0);
}

// Ids 0 and 4095 are not VLANs; their bits are dropped.
int sal_vlan_portTrunkAllowedVlan_set(uint32_t lport, const uint32_t vlanSet[VLAN_SET_WORDS])
{
    SimCall c("sal_vlan_portTrunkAllowedVlan_set");
    c.arg("lport", lport);
    // Checked ahead of the fault because the bitmap is walked for the log before anything else.
    if (!vlanSet) return c.finish(E_NULL);
    std::vector<uint32_t> allowed;
    std::string list = "[";
    // Builds the stored list and its log text in one pass, in ascending order without duplicates.
    // Ids of VLANs that do not exist are accepted.
    for (uint32_t vid = 1; vid <= kMaxVid; ++vid) {
        if (!((vlanSet[vid / 32] >> (vid % 32)) & 1u)) continue;
        allowed.push_back(vid);
        if (list.size() > 1) list += ',';
        list += std::to_string(vid);
    }
    c.argRaw("vlans", list + "]");
    if (c.fault()) return c.finish(c.fault());
    if (badPort(lport)) return c.finish(E_PORT);
    State& s = c.mut();
    s.ports[lport].trunkAllowed = std::move(allowed);
    changeVlanConfig(s, lport);
    return c.finish(0);
}

// Only validates the id; the model keeps no setting that this call resets.
int sal_custom_igmp_set_to_default(uint32_t vid)
{
    SimCall c("sal_custom_igmp_set_to_default");
    c.arg("vid", vid);
    if (c.fault()) return c.finish(c.fault());
    return c.finish(badVid(vid) ? E_VID : 0);
}

// Behaves like the IGMP call above: a valid id succeeds and nothing changes.
int sal_custom_mld_set_to_default(uint32_t vid)
{
    SimCall c("sal_custom_mld_set_to_default");
    c.arg("vid", vid);
    if (c.fault()) return c.finish(c.fault());
    return c.finish(badVid(vid) ? E_VID : 0);
}

// ---- MAC table ---------------------------------------------------------------------------------
// An empty slot reads as an all-zero record, not as an error.
int sal_l2_static_macEntry_get(uint32_t slot, void* entry44)
{
    SimCall c("sal_l2_static_macEntry_get");
    c.arg("slot", slot);
    if (c.fault()) return c.finish(c.fault());
    if (!entry44) return c.finish(E_NULL);
    if (slot >= uint32_t(STATIC_MAC_SLOTS)) return c.finish(E_INVALID);
    const State& s = c.st();
    // The slot may still hold the data of a deleted entry, so the flag decides and the record is
    // zeroed explicitly.
    if (!s.staticUsed[slot]) {
        std::memset(entry44, 0, MAC_ENTRY_SIZE);
        return c.finish(0);
    }
    const StaticMac& m = s.staticMacs[slot];
    // Static rows are stored without flags, so the static flag is added here as the row is put
    // together.
    fillMacEntry(MacRow{m.ports, m.mac, m.vid, macentry::FLAG_STATIC}, entry44);
    return c.finish(0);
}

// Only the address and the VLAN of the record identify the entry; its ports and flags are ignored.
int sal_l2_static_macEntry_del(const void* entry44)
{
    SimCall c("sal_l2_static_macEntry_del");
    if (!entry44) return c.finish(E_NULL);
    uint32_t vid = recGet<uint32_t>(entry44, macentry::VID);
    c.arg("mac", macText(entryMac(entry44)).c_str()).arg("vid", vid);
    if (c.fault()) return c.finish(c.fault());
    int slot = findStatic(c.st(), entryMac(entry44), vid);
    if (slot < 0) return c.finish(E_NOT_FOUND);
    c.mut().staticUsed[slot] = false;
    return c.finish(0);
}

// An address that is not in the table is a normal result: the call succeeds and found is 0.
int sal_l2_static_macEntry_search(const void* entry44, uint8_t* found)
{
    SimCall c("sal_l2_static_macEntry_search");
    if (!entry44 || !found) return c.finish(E_NULL);
    uint32_t vid = recGet<uint32_t>(entry44, macentry::VID);
    c.arg("mac", macText(entryMac(entry44)).c_str()).arg("vid", vid);
    if (c.fault()) return c.finish(c.fault());
    *found = findStatic(c.st(), entryMac(entry44), vid) >= 0 ? 1 : 0;
    c.arg("found", *found);
    return c.finish(0);
}

// Byte 1 selects what goes: 1 the learned addresses of the VLAN at bytes 8-11,
// 0 every learned address. The VLAN need not exist any more.
int sal_l2_macEntry_clear(const void* request20)
{
    SimCall c("sal_l2_macEntry_clear");
    if (!request20) return c.finish(E_NULL);
    const auto* req = static_cast<const unsigned char*>(request20);
    uint32_t vid = recGet<uint32_t>(req, macclear::VID);
    c.arg("byVlan", req[1]).arg("vid", vid);
    if (c.fault()) return c.finish(c.fault());
    // Any selector other than 0 or 1 is refused, and the VLAN id is checked only when the selector
    // makes use of it.
    if (req[1] > 1) return c.finish(E_INVALID);
    if (req[1] == 1 && badVid(vid)) return c.finish(E_VID);
    State& s = c.mut();
    // No rows are erased here; the call records when the flush happened, for one VLAN or for all.
    // The static slots are not touched.
    if (req[1] == 1)
        s.macFlushedAt[vid] = baseNow(s);
    else
        s.macFlushedAllAt = baseNow(s);
    return c.finish(0);
}

// Takes a snapshot of the MAC table and returns its size. A caller runs this first and then reads
// indexes 0 to count - 1 with sal_l2_macEntry_get; changes made meanwhile appear only after the
// next snapshot.
int sal_l2_macTbl_generate(uint32_t* count)
{
    SimCall c("sal_l2_macTbl_generate");
    if (c.fault()) return c.finish(c.fault());
    if (!count) return c.finish(E_NULL);
    generatedTable() = macTable(c.st(), baseNow(c.st()));
    *count = uint32_t(generatedTable().size());
    c.arg("count", *count);
    return c.finish(0);
}

int sal_l2_macEntry_get(uint32_t index, void* entry44)
{
    SimCall c("sal_l2_macEntry_get");
    c.arg("index", index);
    if (c.fault()) return c.finish(c.fault());
    if (!entry44) return c.finish(E_NULL);
    // Before the first snapshot the table is empty, so every index ends here.
    if (index >= generatedTable().size()) return c.finish(E_NOT_FOUND);
    fillMacEntry(generatedTable()[index], entry44);
    return c.finish(0);
}

// ---- Link aggregation -----------------------------------------------------------------------------
int sys_trunk_portRole_ret(uint32_t lport)
{
    SimCall c("sys_trunk_portRole_ret", false);
    c.arg("lport", lport);
    int g = badPort(lport) ? -1 : groupOf(c.st(), lport);
    int role = g < 0 ? ROLE_NONE : c.st().groups[g].role;
    c.value(role);
    return role;
}

// Returns the group index counted from 0, or -1 for none, so 0 is a real group. The flags are
// logged but do not affect the result.
int sys_trunk_portTrunkInfo_ret(uint32_t lport, int flags)
{
    SimCall c("sys_trunk_portTrunkInfo_ret", false);
    c.arg("lport", lport).arg("flags", flags);
    int g = badPort(lport) ? -1 : groupOf(c.st(), lport);
    // A group with no role counts as absent, in line with setGroup, which gives that role to a
    // group without members.
    if (g >= 0 && c.st().groups[g].role == ROLE_NONE) g = -1;
    c.value(g);
    return g;
}

int sal_trunk_member_get(uint32_t group, uint32_t portSet[PORT_SET_WORDS])
{
    SimCall c("sal_trunk_member_get");
    c.arg("group", group);
    if (c.fault()) return c.finish(c.fault());
    if (!portSet) return c.finish(E_NULL);
    if (group >= uint32_t(TRUNK_GROUP_NUM)) return c.finish(E_GROUP);
    const Group& g = c.st().groups[group];
    PortSet none{};
    // A group that does not exist yields an empty set and success, not an error.
    std::memcpy(portSet, g.role == ROLE_NONE ? none.data() : g.members.data(), sizeof none);
    c.argRaw("members", portSetJson(portSet));
    return c.finish(0);
}

int sal_trunk_group_del(uint32_t group)
{
    SimCall c("sal_trunk_group_del");
    c.arg("group", group);
    if (c.fault()) return c.finish(c.fault());
    if (group >= uint32_t(TRUNK_GROUP_NUM)) return c.finish(E_GROUP);
    // Deleting a group that does not exist is reported, whereas sending an empty member list
    // through the set calls succeeds.
    if (c.st().groups[group].role == ROLE_NONE) return c.finish(E_NOT_FOUND);
    PortSet none{};
    // Going through setGroup with an empty set makes each former member pass through
    // changeVlanConfig as it leaves.
    return c.finish(setGroup(c, group, none.data(), ROLE_NONE));
}

// The set is the full new membership, and an empty one dissolves the group. A static group given
// here becomes an LACP group.
int sal_lacp_activeMode_set(uint32_t group, const uint32_t portSet[PORT_SET_WORDS])
{
    SimCall c("sal_lacp_activeMode_set");
    // The null test protects only the log text; the error for a null set comes later, from
    // setGroup.
    c.arg("group", group).argRaw("members", portSet ? portSetJson(portSet) : "null");
    if (c.fault()) return c.finish(c.fault());
    return c.finish(setGroup(c, group, portSet, ROLE_LACP));
}

// Same replacement rule as the LACP call, with the static role; it also converts an existing LACP
// group.
int sal_trunk_staticMember_set(uint32_t group, const uint32_t portSet[PORT_SET_WORDS])
{
    SimCall c("sal_trunk_staticMember_set");
    c.arg("group", group).argRaw("members", portSet ? portSetJson(portSet) : "null");
    if (c.fault()) return c.finish(c.fault());
    return c.finish(setGroup(c, group, portSet, ROLE_STATIC));
}

// ---- Ports ----------------------------------------------------------------------------------------------
int sal_port_descp_get(uint32_t lport, char* text128)
{
    SimCall c("sal_port_descp_get");
    c.arg("lport", lport);
    if (c.fault()) return c.finish(c.fault());
    if (!text128) return c.finish(E_NULL);
    if (badPort(lport)) return c.finish(E_PORT);
    std::snprintf(text128, TEXT_BUFFER_SIZE, "%s", c.st().ports[lport].description.c_str());
    return c.finish(0);
}

// Unlike a VLAN name, the description may be empty, which clears it. At most 127 printable
// characters are taken, and '"' is refused.
int sal_port_descp_set(uint32_t lport, const char* text)
{
    SimCall c("sal_port_descp_set");
    c.arg("lport", lport).arg("text", text);
    if (c.fault()) return c.finish(c.fault());
    if (!text) return c.finish(E_NULL);
    if (badPort(lport)) return c.finish(E_PORT);
    if (std::strlen(text) > 127) return c.finish(E_TOO_LONG);
    for (const char* p = text; *p; ++p) {
        if (*p < 0x20 || *p > 0x7e || *p == '"') return c.finish(E_PORT_DESC);
    }
    // The model is opened for change only if the text differs.
    if (c.st().ports[lport].description != text) c.mut().ports[lport].description = text;
    return c.finish(0);
}

// Reports the setting as the pair that sal_port_speed_set takes, not the speed the link reached;
// that comes from sal_port_speedDuplex_get.
int sal_port_speed_get(uint32_t lport, uint32_t record[2])
{
    SimCall c("sal_port_speed_get");
    c.arg("lport", lport);
    if (c.fault()) return c.finish(c.fault());
    if (!record) return c.finish(E_NULL);
    if (badPort(lport)) return c.finish(E_PORT);
    record[0] = c.st().ports[lport].speedAuto;
    record[1] = c.st().ports[lport].speed;
    return c.finish(0);
}

// (1, 4) auto-negotiation; (0, 0/1/2) a fixed 10 Mb/s, 100 Mb/s or 1 Gb/s, the
// uplinks without 10 Mb/s; (0, 5) the setting that goes with a disabled port.
int sal_port_speed_set(uint32_t lport, uint32_t autoFlag, uint32_t speed)
{
    SimCall c("sal_port_speed_set");
    c.arg("lport", lport).arg("auto", autoFlag).arg("speed", speed);
    if (c.fault()) return c.finish(c.fault());
    if (badPort(lport)) return c.finish(E_PORT);
    // The uplinks are the two ports directly after the PoE ports.
    bool uplink = lport == uint32_t(kPoePorts) || lport == uint32_t(kPoePorts) + 1;
    // The flag and the code must fit together: auto with a fixed speed fails, as does fixed 10
    // Mb/s on an uplink, and a flag above 1 matches neither branch.
    bool ok = autoFlag == 1 ? speed == SPEED_AUTO
                            : autoFlag == 0 && (speed == SPEED_100M || speed == SPEED_1G ||
                                                speed == SPEED_DISABLED || (speed == SPEED_10M && !uplink));
    if (!ok) return c.finish(E_SPEED);
    relink(c, lport, [&](Port& p) {
        // Compared before the assignments, since relink relies on the result to tell a real change
        // from a repeated setting.
        bool changed = p.speedAuto != autoFlag || p.speed != speed;
        p.speedAuto = autoFlag;
        p.speed = speed;
        return changed;
    });
    return c.finish(0);
}

int sal_port_duplex_get(uint32_t lport, uint32_t record[2])
{
    SimCall c("sal_port_duplex_get");
    c.arg("lport", lport);
    if (c.fault()) return c.finish(c.fault());
    if (!record) return c.finish(E_NULL);
    if (badPort(lport)) return c.finish(E_PORT);
    record[0] = c.st().ports[lport].duplexAuto;
    record[1] = c.st().ports[lport].duplex;
    return c.finish(0);
}

// Takes the flag and the duplex code as a pair, then applies them through relink, so a link that
// stays up with another duplex is logged as dropping and returning.
int sal_port_duplex_set(uint32_t lport, uint32_t autoFlag, uint32_t duplex)
{
    SimCall c("sal_port_duplex_set");
    c.arg("lport", lport).arg("auto", autoFlag).arg("duplex", duplex);
    if (c.fault()) return c.finish(c.fault());
    if (badPort(lport)) return c.finish(E_PORT);
    // Auto-negotiation is accepted only together with the full duplex code; half duplex has to be
    // set as a fixed value.
    if (autoFlag > 1 || duplex > DUPLEX_HALF || (autoFlag == 1 && duplex != DUPLEX_FULL))
        return c.finish(E_DUPLEX);
    relink(c, lport, [&](Port& p) {
        bool changed = p.duplexAuto != autoFlag || p.duplex != duplex;
        p.duplexAuto = autoFlag;
        p.duplex = duplex;
        return changed;
    });
    return c.finish(0);
}

int sal_port_enable_get(uint32_t lport, uint32_t* enabled)
{
    SimCall c("sal_port_enable_get");
    c.arg("lport", lport);
    if (c.fault()) return c.finish(c.fault());
    if (!enabled) return c.finish(E_NULL);
    if (badPort(lport)) return c.finish(E_PORT);
    *enabled = c.st().ports[lport].enabled ? 1 : 0;
    return c.finish(0);
}

int sal_port_enable_set(uint32_t lport, uint32_t enabled)
{
    SimCall c("sal_port_enable_set");
    c.arg("lport", lport).arg("enabled", enabled);
    if (c.fault()) return c.finish(c.fault());
    if (badPort(lport)) return c.finish(E_PORT);
    if (enabled > 1) return c.finish(E_INVALID);
    // When a port is disabled its link does not stay up, so relink writes no down and up pair and
    // leaves the logging to settleLinks.
    relink(c, lport, [&](Port& p) {
        bool changed = p.enabled != (enabled == 1);
        p.enabled = enabled == 1;
        return changed;
    });
    return c.finish(0);
}

// What the link negotiated (speed code, 1 full / 0 half); for a port without
// link, its speed setting and 0.
int sal_port_speedDuplex_get(uint32_t lport, uint32_t record[2])
{
    SimCall c("sal_port_speedDuplex_get");
    c.arg("lport", lport);
    if (c.fault()) return c.finish(c.fault());
    if (!record) return c.finish(E_NULL);
    if (badPort(lport)) return c.finish(E_PORT);
    const State& s = c.st();
    // Tests the link at the present model time rather than relying on the stored lastLink.
    if (linkUp(s, lport, baseNow(s))) {
        record[0] = negotiatedSpeed(s, lport);
        record[1] = negotiatedFull(s, lport) ? 1 : 0;
    } else {
        record[0] = s.ports[lport].speedAuto ? SPEED_AUTO : s.ports[lport].speed;
        record[1] = 0;
    }
    return c.finish(0);
}

int sys_port_linkStatus_ret(uint32_t lport)
{
    SimCall c("sys_port_linkStatus_ret", false);
    c.arg("lport", lport);
    // The range test comes first and cuts the expression short, so an invalid port reads as down
    // and is never looked up.
    int up = !badPort(lport) && linkUp(c.st(), lport, baseNow(c.st())) ? 1 : 0;
    c.value(up);
    return up;
}

}  // extern "C"
