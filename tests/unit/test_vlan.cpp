// swxGetVlanSettings and swxSetVlanSettings against the simulated switch.
#include <string>
#include <vector>

#include "platform/records.h"
#include "sim/sim.h"
#include "tests/unit/harness.h"

namespace {

// The calls through which the handlers change the switch's VLAN state.
const std::vector<std::string> kPortWrites = {"sal_vlan_portAdminMode_set", "sal_vlan_portAdminPvid_set",
                                              "sal_vlan_portAdminVlanMembership_set",
                                              "sal_vlan_portTrunkAllowedVlan_set"};
// Kept apart from the port writes so a test can compare either group on its own. The deletion test
// matches this list alone, while writes() joins both groups to show that a request changed
// nothing.
const std::vector<std::string> kVlanWrites = {
    "sal_vlan_adminEntry_create",   "sal_vlan_adminEntry_destroy", "sal_vlan_name_set",
    "sal_l2_static_macEntry_del",   "sal_l2_macEntry_clear",       "sal_custom_igmp_set_to_default",
    "sal_custom_mld_set_to_default"};

// Builds one element of the settings array as text. rest is pasted in unescaped after the delete
// member, so it must be empty or begin with a comma; item(10, "YES") gives
// {"id":10,"delete":"YES"}.
std::string item(int id, const char* del, const std::string& rest = "")
{
    return R"({"id":)" + std::to_string(id) + R"(,"delete":")" + del + "\"" + rest + "}";
}

// An update item naming the VLAN and giving one port a role.
std::string role(int id, const char* name, int port, const char* included)
{
    // The name and the role word go in unescaped too, so neither may hold a quote or a backslash.
    return item(id, "NO",
                std::string(R"(,"name":")") + name + R"(","portMembers":[{"number":)" + std::to_string(port) +
                    R"(,"included":")" + included + "\"}]");
}

class VlanTest : public AgentTest {
   protected:
    // Several items go in as one string joined with commas. The whole answer is returned so that a
    // test can also examine a refusal.
    JsonPtr set(const std::string& items) { return callSettings("swxSetVlanSettings", items); }
    // ASSERT_EQ needs a function returning void and leaves only this helper when it fails; the
    // calling test runs on, with the failure recorded.
    void setOk(const std::string& items)
    {
        JsonPtr answer = set(items);
        ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
    }

    // Both groups together, counted since the last clearJournal(); tests use it to demand an empty
    // list.
    std::vector<std::string> writes()
    {
        std::vector<std::string> all = kPortWrites;
        all.insert(all.end(), kVlanWrites.begin(), kVlanWrites.end());
        return journalCallsAmong(all);
    }

    // The listing of swxGetVlanSettings.
    JsonPtr list()
    {
        JsonPtr answer = call("swxGetVlanSettings");
        EXPECT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
        return answer;
    }
    // The result points into the answer, so the caller must keep the JsonPtr alive while using it.
    // An id that is not listed gives nullptr.
    static const cJSON* vlanIn(const cJSON* answer, int id)
    {
        const cJSON* vlans = cJSON_GetObjectItem(resultOf(answer), "settings");
        const cJSON* vlan;
        // The macro runs zero times on a null array, so an answer without a settings list ends in
        // nullptr as well.
        cJSON_ArrayForEach(vlan, vlans)
        {
            if (cJSON_GetObjectItem(vlan, "id")->valueint == id) return vlan;
        }
        return nullptr;
    }
    // "included" of a port in a VLAN, "<no vlan>" or "<absent>".
    std::string included(int id, int port)
    {
        JsonPtr answer = list();
        const cJSON* vlan = vlanIn(answer.get(), id);
        if (!vlan) return "<no vlan>";
        // Members are found by position: port 3 is element 2. That relies on the listing holding
        // the ports in ascending order from 1, which the default listing test checks. Beyond the
        // end cJSON yields null, and the null passes through the next calls to become "<absent>".
        const cJSON* member = cJSON_GetArrayItem(cJSON_GetObjectItem(vlan, "portMembers"), port - 1);
        const cJSON* word = cJSON_GetObjectItem(member, "included");
        return cJSON_IsString(word) ? word->valuestring : "<absent>";
    }
};

}  // namespace

TEST_F(VlanTest, DefaultSwitchListsTheDefaultVlanWithEveryLogicalPort)
{
    JsonPtr answer = list();
    const cJSON* vlans = cJSON_GetObjectItem(resultOf(answer.get()), "settings");
    // An assertion rather than an expectation, because the lines below take element 0 for granted.
    ASSERT_EQ(cJSON_GetArraySize(vlans), 1) << printed(answer.get());
    const cJSON* vlan = cJSON_GetArrayItem(vlans, 0);
    EXPECT_EQ(cJSON_GetObjectItem(vlan, "id")->valueint, 1);
    EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(vlan, "name")));
    const cJSON* members = cJSON_GetObjectItem(vlan, "portMembers");
    ASSERT_EQ(cJSON_GetArraySize(members), sim::kLogicalPorts);
    for (int p = 0; p < sim::kLogicalPorts; ++p) {
        const cJSON* member = cJSON_GetArrayItem(members, p);
        // Comparing the printed text also fixes the order of the two fields and rules out
        // additional ones.
        EXPECT_EQ(printed(member), R"({"number":)" + std::to_string(p + 1) + R"(,"included":"ACCESS"})");
    }
}

TEST_F(VlanTest, ListingSkipsEntriesThePlatformCannotGiveButFailsOnAPortMode)
{
    setOk(role(10, "ten", 3, "TRUNK"));
    // A failure here costs only the entry: list() still expects error code 0, and the array comes
    // out empty.
    setFault("sal_vlan_adminEntrySort_get", 4);
    JsonPtr answer = list();
    EXPECT_EQ(printed(cJSON_GetObjectItem(resultOf(answer.get()), "settings")), "[]");

    // The first fault has to go, so that the second failure is seen on entries that can be fetched
    // again.
    clearFaults();
    setFault("sal_vlan_portAdminMode_get", 8);
    // A failing port mode is not skipped: its code 8 becomes the code of the whole answer.
    EXPECT_EQ(errorCode(call("swxGetVlanSettings").get()), 8);
}

// Every role a port can be given in VLAN 10, from every mode it can be in:
// the writes the handler makes and the port's role in VLAN 10 afterwards.
struct RoleCase {
    const char* from;  // role in VLAN 10 before; "DEFAULT" for an access port of VLAN 1 only
    const char* to;
    // In call order, repeats included; an empty list means that no port write may happen.
    std::vector<std::string> writes;
    const char* after;
};

// GoogleTest finds this function by argument lookup, so it must stay in the namespace of RoleCase.
// Failure messages then show "ACCESS -> TRUNK" instead of raw bytes.
void PrintTo(const RoleCase& c, std::ostream* os)
{
    *os << c.from << " -> " << c.to;
}

class VlanRoleTest : public VlanTest, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(VlanRoleTest, ChangesThePortRole)
{
    const RoleCase& c = GetParam();
    if (std::string(c.from) == "DEFAULT") {
        // The VLAN is created without members, so port 3 remains an access port of VLAN 1 and
        // reads as NONE in VLAN 10.
        setOk(item(10, "NO", R"(,"name":"ten","portMembers":[])"));
    } else {
        setOk(role(10, "ten", 3, c.from));
    }
    // Confirms the starting role first; from a wrong one the expected writes would mean nothing.
    ASSERT_EQ(included(10, 3), std::string(c.from) == "DEFAULT" ? "NONE" : c.from);
    // Drops the writes of the setup, leaving only those of the change itself.
    clearJournal();
    setOk(role(10, "ten", 3, c.to));
    EXPECT_EQ(journalCallsAmong(kPortWrites), c.writes);
    EXPECT_EQ(included(10, 3), c.after);
    EXPECT_EQ(included(10, 4), "NONE") << "a port not listed stays as it was";
}

const std::string MODE = "sal_vlan_portAdminMode_set", PVID = "sal_vlan_portAdminPvid_set",
                  MEMBERSHIP = "sal_vlan_portAdminVlanMembership_set",
                  ALLOWED = "sal_vlan_portTrunkAllowedVlan_set";

// A mode write appears just where the port's mode has to change. TRUNK to NONE only rewrites the
// allowed set and the port stays a trunk, whereas ACCESS to NONE changes the mode and then writes
// membership twice.
INSTANTIATE_TEST_SUITE_P(
    EveryModeAndRole, VlanRoleTest,
    ::testing::Values(
        RoleCase{"ACCESS", "ACCESS", {PVID}, "ACCESS"}, RoleCase{"ACCESS", "TRUNK", {MODE, ALLOWED}, "TRUNK"},
        RoleCase{"ACCESS", "CUSTOM", {MODE, MEMBERSHIP}, "CUSTOM"},
        RoleCase{"ACCESS", "NONE", {MODE, MEMBERSHIP, MEMBERSHIP}, "NONE"},
        RoleCase{"TRUNK", "ACCESS", {MODE, PVID}, "ACCESS"}, RoleCase{"TRUNK", "TRUNK", {ALLOWED}, "TRUNK"},
        RoleCase{"TRUNK", "CUSTOM", {MODE, MEMBERSHIP}, "CUSTOM"},
        RoleCase{"TRUNK", "NONE", {ALLOWED}, "NONE"}, RoleCase{"CUSTOM", "ACCESS", {MODE, PVID}, "ACCESS"},
        RoleCase{"CUSTOM", "TRUNK", {MODE, ALLOWED}, "TRUNK"},
        RoleCase{"CUSTOM", "CUSTOM", {MEMBERSHIP}, "CUSTOM"},
        RoleCase{"CUSTOM", "NONE", {MEMBERSHIP}, "NONE"},
        // Not a member: "NONE" changes nothing, even for an access port of another VLAN.
        RoleCase{"DEFAULT", "NONE", {}, "NONE"}, RoleCase{"DEFAULT", "ACCESS", {PVID}, "ACCESS"}),
    [](const ::testing::TestParamInfo<RoleCase>& info) {
        // The suffix must be unique and made of letters, digits and underscores, for example
        // ACCESS_to_TRUNK. A second row with the same pair would clash.
        return std::string(info.param.from) + "_to_" + info.param.to;
    });

TEST_F(VlanTest, TrunkKeepsItsOtherVlans)
{
    // Both items travel in one request, and the second must add VLAN 20 to the trunk without
    // displacing VLAN 10.
    setOk(role(10, "ten", 3, "TRUNK") + "," + role(20, "twenty", 3, "TRUNK"));
    EXPECT_EQ(included(10, 3), "TRUNK");
    EXPECT_EQ(included(20, 3), "TRUNK");
    setOk(role(20, "twenty", 3, "NONE"));
    EXPECT_EQ(included(10, 3), "TRUNK");
    EXPECT_EQ(included(20, 3), "NONE");
}

TEST_F(VlanTest, LeavingTheDefaultVlanLeavesTheAccessPortInNoVlan)
{
    setOk(role(1, "default", 5, "NONE"));
    EXPECT_EQ(included(1, 5), "NONE");
    // The snapshot's ports count from 0, so port 5 is ports[4].
    EXPECT_EQ(sim::snapshot().ports[4].mode, MODE_CUSTOM);
}

TEST_F(VlanTest, TrunkLeavingTheDefaultVlanCarriesNothing)
{
    setOk(role(10, "ten", 3, "TRUNK") + "," + role(1, "default", 3, "TRUNK"));
    clearJournal();
    setOk(role(1, "default", 3, "NONE"));
    // Leaving VLAN 10 takes a trunk a single ALLOWED write; leaving VLAN 1 goes on to change the
    // mode and membership, which is why VLAN 10 is lost as well.
    EXPECT_EQ(journalCallsAmong(kPortWrites), (std::vector<std::string>{ALLOWED, MODE, MEMBERSHIP}));
    EXPECT_EQ(included(1, 3), "NONE");
    EXPECT_EQ(included(10, 3), "NONE") << "the trunk's allowed set is emptied";
}

TEST_F(VlanTest, DefaultVlanIsNeverDeletedAndTheRequestChangesNothing)
{
    clearJournal();
    JsonPtr answer = set(role(20, "twenty", 7, "ACCESS") + "," + item(1, "YES"));
    EXPECT_EQ(errorCode(answer.get()), -32602);
    EXPECT_EQ(writes(), std::vector<std::string>{});
    EXPECT_EQ(included(20, 7), "<no vlan>");
    EXPECT_EQ(included(1, 1), "ACCESS");
}

TEST_F(VlanTest, DeletionReleasesAccessAndTrunkPorts)
{
    // The second item names VLAN 10 again for port 4 only; port 3, not listed there, keeps its
    // access role. Port 4 ends up as a trunk of both VLANs.
    setOk(role(10, "ten", 3, "ACCESS") + "," + role(10, "ten", 4, "TRUNK") + "," +
          role(20, "twenty", 4, "TRUNK"));
    setOk(item(10, "YES"));
    EXPECT_EQ(included(10, 3), "<no vlan>");
    const sim::State s = sim::snapshot();
    EXPECT_EQ(s.ports[2].mode, MODE_CUSTOM);
    EXPECT_EQ(s.ports[3].mode, MODE_TRUNK);
    EXPECT_EQ(s.ports[3].trunkAllowed, (std::vector<uint32_t>{20})) << "the trunk keeps its other VLAN";
    EXPECT_EQ(included(1, 3), "NONE") << "a released access port joins no VLAN";
}

TEST_F(VlanTest, DeletingTwoVlansRemovesTheStaticEntriesOfBoth)
{
    setOk(item(10, "NO", R"(,"name":"ten","portMembers":[])") + "," +
          item(20, "NO", R"(,"name":"twenty","portMembers":[])"));
    // Two neighbouring entries of VLAN 10, one of VLAN 20, one of VLAN 1 that stays.
    sim::updateModel([](sim::State& s) {
        // Slots 0 and 1 belong to VLAN 10, slot 2 to VLAN 1 and slot 3 to VLAN 20. A deletion loop
        // that stepped over the slot following a removed entry would leave slot 1 behind.
        const uint32_t vids[] = {10, 10, 1, 20};
        for (uint8_t i = 0; i < 4; ++i) {
            s.staticUsed[i] = true;
            s.staticMacs[i].mac = {0x02, 0x11, 0x22, 0x33, 0x44, uint8_t(i + 1)};
            s.staticMacs[i].vid = vids[i];
            portSetAdd(s.staticMacs[i].ports.data(), 5);
        }
    });
    clearJournal();
    setOk(item(10, "YES") + "," + item(20, "YES"));
    const std::string DEL = "sal_l2_static_macEntry_del";
    // Each VLAN is finished before the next begins: its static entries go first (two for VLAN 10,
    // one for VLAN 20), then the VLAN itself, then the learned-address and multicast calls.
    EXPECT_EQ(journalCallsAmong(kVlanWrites),
              (std::vector<std::string>{DEL, DEL, "sal_vlan_adminEntry_destroy", "sal_l2_macEntry_clear",
                                        "sal_custom_igmp_set_to_default", "sal_custom_mld_set_to_default",
                                        DEL, "sal_vlan_adminEntry_destroy", "sal_l2_macEntry_clear",
                                        "sal_custom_igmp_set_to_default", "sal_custom_mld_set_to_default"}));
    const sim::State s = sim::snapshot();
    // Runs over the whole table, so a stray entry in an unused slot fails too; only slot 2, of
    // VLAN 1, may remain.
    for (int i = 0; i < STATIC_MAC_SLOTS; ++i)
        EXPECT_EQ(s.staticUsed[i], i == 2) << "slot " << i;
    EXPECT_EQ(s.vlans.count(10) + s.vlans.count(20), 0u);
}

TEST_F(VlanTest, DeletingAMissingVlanCreatesItFirst)
{
    setOk(item(30, "YES"));
    // The name lookup comes before the check for deletion takes effect, so an unknown VLAN is
    // created and then destroyed within the same item.
    EXPECT_EQ(journalCallsAmong(
                  {"sal_vlan_nameStr_get", "sal_vlan_adminEntry_create", "sal_vlan_adminEntry_destroy"}),
              (std::vector<std::string>{"sal_vlan_nameStr_get", "sal_vlan_adminEntry_create",
                                        "sal_vlan_adminEntry_destroy"}));
    EXPECT_EQ(included(30, 1), "<no vlan>");
}

TEST_F(VlanTest, CreatedVlanTakesItsNameAndAnUnchangedNameIsNotWritten)
{
    setOk(role(40, "lab", 2, "CUSTOM"));
    JsonPtr answer = list();
    EXPECT_STREQ(cJSON_GetObjectItem(vlanIn(answer.get(), 40), "name")->valuestring, "lab");
    clearJournal();
    // The identical item again: VLAN 40 exists and is already called "lab", so neither a creation
    // nor a name write may follow.
    setOk(role(40, "lab", 2, "CUSTOM"));
    EXPECT_EQ(journalCallsAmong({"sal_vlan_name_set", "sal_vlan_adminEntry_create"}),
              std::vector<std::string>{});
}

// Items refused with -32602, each after a valid item: the request changes
// nothing. "id" outside 0..4095 never reaches the platform.
TEST_F(VlanTest, BadItemsAreParameterErrors)
{
    const std::vector<std::string> bad = {
        item(-1, "NO", R"(,"name":"x","portMembers":[])"),
        item(4096, "NO", R"(,"name":"x","portMembers":[])"),
        R"({"id":1e12,"delete":"NO","name":"x","portMembers":[]})",
        item(10, "yes"),
        item(10, "No", R"(,"name":"x","portMembers":[])"),
        R"({"id":10,"name":"x","portMembers":[]})",
        item(10, "NO", R"(,"portMembers":[])"),
        item(10, "NO", R"(,"name":"ten")"),
        item(10, "NO", R"(,"name":"ten","portMembers":[{"number":3,"included":"access"}])"),
        item(10, "NO", R"(,"name":"ten","portMembers":[{"number":3}])"),
    };
    for (const std::string& b : bad) {
        clearJournal();
        JsonPtr answer = set(role(20, "twenty", 9, "ACCESS") + "," + b);
        EXPECT_EQ(errorCode(answer.get()), -32602) << b;
        EXPECT_EQ(writes(), std::vector<std::string>{}) << b;
        EXPECT_EQ(included(20, 9), "<no vlan>") << b;
    }
    for (int id : {-1, 4096}) {
        clearJournal();
        set(item(id, "YES"));
        EXPECT_EQ(journalCallsAmong({"sal_vlan_adminEntry_get", "sal_vlan_adminEntry_create"}),
                  std::vector<std::string>{})
            << id;
    }
}

TEST_F(VlanTest, SettingsArrayIsRequiredAndMayBeEmpty)
{
    // A missing array is an error, while an empty one succeeds and returns just the device id.
    EXPECT_EQ(errorCode(call("swxSetVlanSettings", "{}").get()), -32602);
    clearJournal();
    JsonPtr answer = call("swxSetVlanSettings", R"({"settings":[]})");
    EXPECT_EQ(printed(resultOf(answer.get())), R"({"deviceId":"AA:BB:CC:DD:EE:FF"})");
    EXPECT_EQ(writes(), std::vector<std::string>{});
}

// Port numbers that are no logical port are refused before anything changes.
TEST_F(VlanTest, PortsOutsideTheSwitchAreRefused)
{
    setOk(item(10, "NO", R"(,"name":"ten","portMembers":[])"));
    for (int port : {0, -5, 27, 97, 100000}) {
        for (const char* included : {"NONE", "ACCESS", "TRUNK", "CUSTOM"}) {
            clearJournal();
            JsonPtr answer = set(role(10, "ten", port, included));
            EXPECT_EQ(errorCode(answer.get()), -32602) << port << included;
            EXPECT_EQ(writes(), std::vector<std::string>{}) << port << included;
        }
    }
}

TEST_F(VlanTest, OverlongNameIsRefusedByThePlatform)
{
    const std::string name(300, 'n');
    JsonPtr answer = set(role(10, name.c_str(), 3, "ACCESS"));
    EXPECT_NE(errorCode(answer.get()), 0);
    EXPECT_EQ(journalCallsAmong({"sal_vlan_name_set"}), std::vector<std::string>{});
}

TEST_F(VlanTest, PlatformFailureStopsTheRequestWithItsCode)
{
    setFault("sal_vlan_portTrunkAllowedVlan_set", 12);
    // The CUSTOM item for port 3 never calls the faulty function and succeeds. The TRUNK item for
    // port 4 fails with 12, and port 5 is not reached, so it still reads NONE.
    JsonPtr answer = set(role(10, "ten", 3, "CUSTOM") + "," + role(10, "ten", 4, "TRUNK") + "," +
                         role(10, "ten", 5, "CUSTOM"));
    EXPECT_EQ(errorCode(answer.get()), 12);
    clearFaults();
    EXPECT_EQ(included(10, 3), "CUSTOM");
    EXPECT_EQ(included(10, 5), "NONE");
}
