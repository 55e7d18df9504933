// The simulated switch behaves as one switch: a change shows in every later
// read, time moves what moves with it, and state changes reach the system log.
#include <cjson/cJSON.h>

#include <cstring>
#include <set>

#include "tests/unit/sim_fixture.h"

namespace {

// A forwarding table entry reduced to the three values the tests compare; macRows decodes it from
// the raw record.
struct Row {
    uint32_t port;  // lowest logical port of the entry, 99 for none
    uint32_t vid;
    uint32_t flags;
};

// Building the table yields the entry count, and the entries are then read by index, so the
// generate call has to come first. Every call builds the table anew and therefore shows the switch
// as it is at that moment.
std::vector<Row> macRows()
{
    uint32_t n = 0;
    EXPECT_EQ(sal_l2_macTbl_generate(&n), 0);
    std::vector<Row> rows;
    for (uint32_t i = 0; i < n; ++i) {
        unsigned char e[MAC_ENTRY_SIZE] = {};
        EXPECT_EQ(sal_l2_macEntry_get(i, e), 0);
        uint32_t port = 99;
        // The port set lies at the start of the record. The scan ends at the first port found,
        // because port is then no longer 99; an entry with none of the ports 0 to 25 keeps 99.
        for (uint32_t p = 0; p < 26 && port == 99; ++p)
            if (portSetHas(reinterpret_cast<uint32_t*>(e), p)) port = p;
        rows.push_back({port, recGet<uint32_t>(e, macentry::VID), recGet<uint32_t>(e, macentry::FLAGS)});
    }
    return rows;
}

// Counts entries with no flag set, so static ones are left out even when port and VLAN match.
size_t learnedOn(uint32_t port, uint32_t vid)
{
    size_t n = 0;
    for (const Row& r : macRows())
        n += r.port == port && r.vid == vid && r.flags == 0;
    return n;
}

// A VLAN that cannot be read counts as having no members, so a false result does not prove that
// the VLAN exists.
bool member(uint32_t vid, uint32_t port)
{
    unsigned char e[VLAN_ENTRY_SIZE] = {};
    if (sal_vlan_adminEntry_get(vid, e) != 0) return false;
    return portSetHas(reinterpret_cast<uint32_t*>(e + vlanentry::MEMBERS), port);
}

// The name call fills the start of the zeroed record, which then serves as the new VLAN's entry. A
// failed ASSERT here leaves only this helper; the calling test runs on.
void createVlan(uint32_t vid)
{
    unsigned char e[VLAN_ENTRY_SIZE] = {};
    ASSERT_EQ(sal_vlan_nameStr_get(vid, "VLAN", e), 0);
    ASSERT_EQ(sal_vlan_adminEntry_create(vid, e), 0);
}

}  // namespace

TEST_F(SimTest, VlanChangeShowsInMembershipPvidAndMacTable)
{
    // Addresses are learned as simulated time passes, so the clock has to move before there is
    // anything to count.
    advance(30);
    EXPECT_EQ(learnedOn(2, 1), 2u);  // the phone and the PC behind it
    createVlan(10);
    // Changing the port's own VLAN moves its membership too: port 2 joins VLAN 10 and leaves VLAN
    // 1, and what was learned on it is dropped.
    ASSERT_EQ(sal_vlan_portAdminPvid_set(2, 10), 0);
    uint32_t oper = 0;
    ASSERT_EQ(sal_vlan_portOperPvid_get(2, &oper), 0);
    EXPECT_EQ(oper, 10u);
    EXPECT_TRUE(member(10, 2));
    EXPECT_FALSE(member(1, 2));
    EXPECT_EQ(learnedOn(2, 1), 0u);
    EXPECT_EQ(learnedOn(2, 10), 0u);  // learning starts anew
    advance(2);
    EXPECT_EQ(learnedOn(2, 10), 2u);

    // Destroying the VLAN must not leave port 2 pointing at it: the port falls back to VLAN 1,
    // which itself cannot be destroyed.
    ASSERT_EQ(sal_vlan_adminEntry_destroy(10), 0);
    EXPECT_EQ(learnedOn(2, 10), 0u);
    uint32_t pvid = 0;
    ASSERT_EQ(sal_vlan_portAdminPvid_get(2, &pvid), 0);
    EXPECT_EQ(pvid, 1u);
    EXPECT_EQ(sal_vlan_adminEntry_destroy(1), E_DEFAULT_VLAN);
}

TEST_F(SimTest, ClearingAVlanForgetsItsLearnedAddressesUntilTrafficReturns)
{
    advance(30);
    size_t before = learnedOn(16, 1);
    // A large starting count gives the later comparison meaning; with nothing learned, 0 would
    // equal 0 whether or not the clear had worked.
    ASSERT_GT(before, 40u);
    unsigned char req[MAC_CLEAR_SIZE] = {0, 1, 0};
    recSet<uint32_t>(req, macclear::VID, 1);
    ASSERT_EQ(sal_l2_macEntry_clear(req), 0);
    EXPECT_EQ(learnedOn(16, 1), 0u);
    // A minute is enough for every cleared address to be heard again, so the count returns to
    // exactly what it was.
    advance(60);
    EXPECT_EQ(learnedOn(16, 1), before);
}

TEST_F(SimTest, OwnAndStaticAddressesLeadTheTable)
{
    // The clock is not advanced here: both entries are there from the start, before any traffic
    // has been learned.
    std::vector<Row> rows = macRows();
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].port, 99u);  // the switch itself
    EXPECT_EQ(rows[1].flags, macentry::FLAG_STATIC);
    unsigned char e[MAC_ENTRY_SIZE] = {};
    // The record read from index 0 is reused unchanged as the key for the search and the delete.
    // The second delete must report that the entry is gone.
    ASSERT_EQ(sal_l2_static_macEntry_get(0, e), 0);
    uint8_t found = 0;
    ASSERT_EQ(sal_l2_static_macEntry_search(e, &found), 0);
    EXPECT_EQ(found, 1);
    ASSERT_EQ(sal_l2_static_macEntry_del(e), 0);
    ASSERT_EQ(sal_l2_static_macEntry_search(e, &found), 0);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(sal_l2_static_macEntry_del(e), E_NOT_FOUND);
}

TEST_F(SimTest, AggregationGroupCarriesItsMembers)
{
    advance(30);
    uint32_t set[PORT_SET_WORDS] = {};
    portSetAdd(set, 4);
    portSetAdd(set, 5);
    // Group 0 shows up as logical port 18. Ports 4 and 5 hand over their VLAN membership, link and
    // learned addresses to it, and get the membership back when the group is deleted.
    ASSERT_EQ(sal_trunk_staticMember_set(0, set), 0);
    EXPECT_EQ(sys_trunk_portTrunkInfo_ret(4, 1), 0);
    EXPECT_EQ(sys_trunk_portTrunkInfo_ret(6, 1), -1);
    EXPECT_FALSE(member(1, 4));  // the group's port is the VLAN member now
    EXPECT_TRUE(member(1, 18));
    EXPECT_EQ(sys_port_linkStatus_ret(18), 1);
    advance(2);
    EXPECT_EQ(learnedOn(18, 1), 2u);
    EXPECT_EQ(learnedOn(4, 1), 0u);

    uint32_t other[PORT_SET_WORDS] = {};
    portSetAdd(other, 5);
    EXPECT_EQ(sal_trunk_staticMember_set(1, other), E_OTHER_GROUP);
    // 0x1ff has its nine lowest bits set, ports 0 to 8, one more than a group may hold. Ports 4
    // and 5 are still in group 0 at this point, so the expected code also shows that the size is
    // checked before membership elsewhere.
    uint32_t nine[PORT_SET_WORDS] = {0x1ffu, 0, 0};
    EXPECT_EQ(sal_trunk_staticMember_set(2, nine), E_TRUNK_MEMBERS);
    ASSERT_EQ(sal_trunk_group_del(0), 0);
    EXPECT_EQ(sys_trunk_portTrunkInfo_ret(4, 1), -1);
    EXPECT_TRUE(member(1, 4));
}

TEST_F(SimTest, DisablingAPortDropsItsLinkAndLogsIt)
{
    ASSERT_EQ(sys_port_linkStatus_ret(2), 1);
    ASSERT_EQ(sal_port_enable_set(2, 0), 0);
    EXPECT_EQ(sys_port_linkStatus_ret(2), 0);
    ASSERT_EQ(sal_port_enable_set(2, 0), 0);  // no change, no line
    ASSERT_EQ(sal_port_enable_set(2, 1), 0);
    // Calls count ports from 0 and the log counts from 1, so port 2 appears as Port 3. Both lines
    // carry the same second because the clock was not advanced.
    EXPECT_EQ(systemLog(),
              (std::vector<std::string>{"5;Jan 05 2024 13:45:10;%LINK-5-UPDOWN:Port 3 link down",
                                        "5;Jan 05 2024 13:45:10;%LINK-5-UPDOWN:Port 3 link up"}));
    unsigned char rec[LLDP_REMOTE_SIZE] = {};
    // Disabled again only after the log was compared, since this adds another line. With the link
    // down, the neighbour's record is gone as well.
    ASSERT_EQ(sal_port_enable_set(2, 0), 0);
    EXPECT_EQ(sal_lldp_portRemoteEntryInfo_get(2, 0, rec), E_NO_NEIGHBOUR);
}

TEST_F(SimTest, ASpeedChangeRenegotiatesAndAnImpossibleOneLosesTheLink)
{
    uint32_t sd[2] = {};
    ASSERT_EQ(sal_port_speedDuplex_get(1, sd), 0);
    EXPECT_EQ(sd[0], SPEED_1G);
    EXPECT_EQ(sd[1], 1u);
    // The device on port 1 can follow to 100 Mb/s, so the link drops and returns within the same
    // second, which gives the first two log lines below.
    ASSERT_EQ(sal_port_speed_set(1, 0, SPEED_100M), 0);
    ASSERT_EQ(sal_port_speedDuplex_get(1, sd), 0);
    EXPECT_EQ(sd[0], SPEED_100M);
    ASSERT_EQ(sal_port_speed_set(2, 0, SPEED_1G), 0);  // the phone does 100 Mb/s at most
    EXPECT_EQ(sys_port_linkStatus_ret(2), 0);
    EXPECT_EQ(systemLog(),
              (std::vector<std::string>{"5;Jan 05 2024 13:45:10;%LINK-5-UPDOWN:Port 2 link down",
                                        "5;Jan 05 2024 13:45:10;%LINK-5-UPDOWN:Port 2 link up",
                                        "5;Jan 05 2024 13:45:10;%LINK-5-UPDOWN:Port 3 link down"}));
    EXPECT_EQ(sal_port_speed_set(16, 0, SPEED_10M), E_SPEED);  // no 10 Mb/s on an uplink
    EXPECT_EQ(sal_port_speed_set(1, 0, 3), E_SPEED);
}

TEST_F(SimTest, PowerCycleRestartsTheDeviceOnThePort)
{
    uint16_t v, i, t, power = 0;
    ASSERT_EQ(sal_poe_port_measurements_query_get(1, &v, &i, &t, &power), 0);
    // Power is counted in tenths of a watt, so 128 is 12.8 W. The tolerance of 1 allows for a
    // slightly varying reading.
    EXPECT_NEAR(power, 128, 1);
    ASSERT_EQ(sal_poe_port_reset_set(1, 1), 0);
    ASSERT_EQ(sal_poe_port_measurements_query_get(1, &v, &i, &t, &power), 0);
    EXPECT_EQ(power, 0);
    EXPECT_EQ(sys_port_linkStatus_ret(1), 0);
    // The restart has two stages. Three seconds after the cycle the port delivers power but has no
    // link; at seven seconds the link is up, hence the log times 13:45:10 and 13:45:17.
    advance(3);
    ASSERT_EQ(sal_poe_port_measurements_query_get(1, &v, &i, &t, &power), 0);
    EXPECT_GT(power, 0);
    EXPECT_EQ(sys_port_linkStatus_ret(1), 0);  // still booting
    advance(4);
    EXPECT_EQ(sys_port_linkStatus_ret(1), 1);
    EXPECT_EQ(systemLog(),
              (std::vector<std::string>{"5;Jan 05 2024 13:45:10;%POE-5-CYCLE:Port 2 PoE power cycled",
                                        "5;Jan 05 2024 13:45:10;%LINK-5-UPDOWN:Port 2 link down",
                                        "5;Jan 05 2024 13:45:17;%LINK-5-UPDOWN:Port 2 link up"}));
}

TEST_F(SimTest, PoeLimitsAndBudgetDecideWhoIsPowered)
{
    uint16_t v, i, t, power = 0;
    ASSERT_EQ(sal_poe_port_maxpower_config_set(1, 35), 0);  // 7 W for a 12.8 W access point
    // The limit of 35 takes effect with type 2 and cuts the access point off. Type 1 below brings
    // it back although the 35 is still set.
    ASSERT_EQ(sal_poe_power_th_type_config_set(1, 2), 0);
    ASSERT_EQ(sal_poe_port_measurements_query_get(1, &v, &i, &t, &power), 0);
    EXPECT_EQ(power, 0);
    EXPECT_EQ(sys_port_linkStatus_ret(1), 0);
    ASSERT_EQ(sal_poe_power_th_type_config_set(1, 1), 0);
    EXPECT_EQ(sys_port_linkStatus_ret(1), 1);

    // The budget is in tenths of a watt too: 140 is 14.0 W, which leaves 1.2 W once the 12.8 W
    // port is served. Priority decides who gets it, not the port number, or index 0 would win.
    sim::updateModel([](sim::State& s) { s.poeBudget = 140; });  // room for the 12.8 W port alone
    ASSERT_EQ(sal_poe_port_measurements_query_get(0, &v, &i, &t, &power), 0);
    EXPECT_EQ(power, 0);  // port 1 is low priority, port 2 high
    ASSERT_EQ(sal_poe_port_measurements_query_get(1, &v, &i, &t, &power), 0);
    EXPECT_GT(power, 0);
    uint16_t allocated = 0, reserved = 0, mode, budget = 0, guard;
    ASSERT_EQ(sal_poe_total_power_allocated_query_get(&allocated, &reserved), 0);
    ASSERT_EQ(sal_poe_system_power_management_query_get(&mode, &budget, &guard), 0);
    EXPECT_LE(allocated, budget);
    EXPECT_EQ(sal_poe_port_priority_config_set(16, 1), E_NOT_POE);
    EXPECT_EQ(sal_poe_port_priority_config_set(1, 3), E_POE_VALUE);
}

TEST_F(SimTest, CountersAndUptimeMoveWithTheClockAndRestartWithTheSwitch)
{
    uint64_t first = 0, later = 0, crc = 0;
    ASSERT_EQ(sal_mib_ifInOctets_get(7, &first), 0);
    EXPECT_EQ(first, 0u);
    advance(10);
    ASSERT_EQ(sal_mib_ifInOctets_get(7, &later), 0);
    EXPECT_EQ(later, 30000000u);  // 3 MB/s for 10 s
    uint64_t slot = 0;
    // The counter table reaches the same value through a function pointer, so both ways of reading
    // must agree without the clock moving in between.
    ASSERT_EQ(user_mibtbls[0].ops[1](7, &slot), 0);  // the table's rxOctets
    EXPECT_EQ(slot, later);
    sim::updateModel([](sim::State& s) { s.ports[7].counters["rxCrcErrors"] = 5; });
    ASSERT_EQ(sal_mib_dot3StatsFCSErrors_get(7, &crc), 0);
    EXPECT_EQ(crc, 5u);
    char up[128] = {};
    ASSERT_EQ(sal_vondo_uptimestrT2_get(up), 0);
    EXPECT_STREQ(up, "0 days 00:00:10");

    const char* reboot[] = {"handler", "-f", "reboot", nullptr};
    // The reboot clears counters and uptime but not the switch's clock: the restart line reads
    // 13:45:20, ten seconds after the pinned start, because of the advance above.
    ASSERT_EQ(runFirmwareCommand(reboot, true), 0);
    ASSERT_EQ(sal_mib_ifInOctets_get(7, &later), 0);
    EXPECT_EQ(later, 0u);
    ASSERT_EQ(sal_vondo_uptimestrT2_get(up), 0);
    EXPECT_STREQ(up, "0 days 00:00:00");
    EXPECT_EQ(sim::snapshot().bootCount, 3u);  // the fixture's restart was the second start
    EXPECT_EQ(systemLog().back(), "5;Jan 05 2024 13:45:20;%SYS-5-RESTART:System restarted (boot 3)");
}

TEST_F(SimTest, ClockSettingMovesOnlyTheSwitchClock)
{
    // Uptime must not be derived from the clock that is set here, or it would jump by an hour.
    ASSERT_EQ(setSystemClock(kPinned + 3600), 0);
    char now[32] = {}, up[128] = {};
    ASSERT_EQ(sal_vondo_curtimestrT2_get(now), 0);
    EXPECT_STREQ(now, "2024-01-05 14:45:10");
    ASSERT_EQ(sal_vondo_uptimestrT2_get(up), 0);
    EXPECT_STREQ(up, "0 days 00:00:00");
    // The offset is in minutes: 120 turns 14:45:10 into 16:45:10. Summer time would have added a
    // further hour.
    sim::updateModel([](sim::State& s) {
        s.tzOffset = 120;
        s.dlsEnabled = true;  // January: no summer time
    });
    ASSERT_EQ(sal_vondo_curtimestrT2_get(now), 0);
    EXPECT_STREQ(now, "2024-01-05 16:45:10");
}

TEST_F(SimTest, DaylightSavingRule)
{
    unsigned char rec[SYS_TIME_SIZE] = {};
    struct Case {
        int mon, day, hour;
        // Months count from 0 as in struct tm, so 2 is March and 9 is October. The pairs straddle
        // each switch: March 31 changes between hours 1 and 2, October 27 between hours 2 and 3.
        uint32_t expected;
    } cases[] = {{0, 15, 12, 0}, {2, 31, 1, 0}, {2, 31, 2, 1}, {6, 1, 0, 1}, {9, 27, 2, 1}, {9, 27, 3, 0}};
    for (const Case& c : cases) {  // 2024: last Sundays are March 31 and October 27
        struct tm when {};
        when.tm_year = 124;
        when.tm_mon = c.mon;
        when.tm_mday = c.day;
        when.tm_hour = c.hour;
        // Starts at a value that is neither answer, so a call that succeeds without writing its
        // result is noticed.
        uint32_t d = 9;
        ASSERT_EQ(sal_sys_isDLS_check(rec, when, &d), 0);
        EXPECT_EQ(d, c.expected) << c.mon << "/" << c.day << " " << c.hour;
    }
}

TEST_F(SimTest, ConfigurationSaveWritesTheRunningConfigurationAndLogsIt)
{
    ASSERT_EQ(sal_port_descp_set(0, "camera entrance"), 0);
    // The save takes three steps in this order: print the running configuration to a file, copy
    // that over the startup file, then sync. The copy would otherwise carry an older text or none.
    ASSERT_EQ(cmd_parser_runningFile_print(40, "/var/config/running-config"), 0);
    ASSERT_EQ(sal_util_file_copy("/var/config/running-config", "/mnt/startup-config"), 0);
    ASSERT_EQ(sal_sys_backupConfig_sync(0), 0);
    std::string config = file("mnt/startup-config");
    EXPECT_NE(config.find("hostname \"Switch-7716\""), std::string::npos);
    EXPECT_NE(config.find("interface 1\n description \"camera entrance\""), std::string::npos);
    EXPECT_NE(config.find("vlan 1\n name \"default\""), std::string::npos);
    EXPECT_EQ(
        systemLog(),
        (std::vector<std::string>{
            "5;Jan 05 2024 13:45:10;%SYS-5-CONFIG:Running configuration saved to startup configuration"}));
    // A target that climbs out of the simulated root is refused.
    EXPECT_EQ(sal_util_file_copy("/var/config/running-config", "/../outside"), E_PATH);
}

TEST_F(SimTest, NetworkSettingsFollowThePlatformRules)
{
    uint32_t ip = 0, mask = 0, gw = 0;
    ASSERT_EQ(sys_util_str2Ip("10.1.2.3", &ip), 0);
    ASSERT_EQ(sys_util_str2Ip("255.255.0.0", &mask), 0);
    ASSERT_EQ(sal_sys_ip_set(ip, mask), 0);
    ASSERT_EQ(sys_util_str2Ip("10.1.0.1", &gw), 0);
    ASSERT_EQ(sal_sys_gateway_set(gw), 0);
    ASSERT_EQ(sys_util_str2Ip("10.2.0.1", &gw), 0);
    EXPECT_EQ(sal_sys_gateway_set(gw), E_GATEWAY);
    EXPECT_EQ(sal_sys_ip_set(0x7f000001u, mask), E_IP);
    EXPECT_EQ(sal_sys_ip_set(ip, 0xff00ff00u), E_MASK);
    EXPECT_EQ(sal_sys_systemName_set("9lives"), E_SYSTEM_NAME);
    EXPECT_EQ(sal_vlan_mgmtVid_set(77), E_MGMT_VLAN);

    ASSERT_EQ(sal_sys_dhcp_set(1), 0);  // the lease takes over and names its servers
    uint32_t now = 0;
    ASSERT_EQ(sal_sys_ip_get(&now, &mask), 0);
    EXPECT_EQ(sim::ipText(now), "192.168.0.150");
    EXPECT_EQ(file("etc/resolv.conf"), "nameserver 192.168.0.1\nnameserver 192.168.0.2\n");
}

TEST_F(SimTest, ErrorTextsCoverThePlatformRange)
{
    std::set<std::string> distinct;
    // Every code from 2 to 517 needs a text that is not empty, but codes may share one; the set
    // only shows that they do not all fall back to a few general texts.
    for (int code = 2; code <= 517; ++code) {
        const char* text = sys_errStr_ret(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_GT(std::strlen(text), 0u) << code;
        distinct.insert(text);
    }
    EXPECT_GT(distinct.size(), 30u);
    EXPECT_STREQ(sys_errStr_ret(19), "Invalid system name");
    EXPECT_STREQ(sys_errStr_ret(20), "Invalid IP address");
    EXPECT_STREQ(sys_errStr_ret(22), "Invalid default gateway");
    EXPECT_STREQ(sys_errStr_ret(386), "Too many ports in a link aggregation group (at most 8)");
    EXPECT_STREQ(sys_errStr_ret(497), "Empty parameter");
}

TEST_F(SimTest, AScriptedUnplugIsLoggedByTheNextCall)
{
    // Edits the saved state from outside, as a script would, without going through the model's own
    // update call.
    cJSON* state = cJSON_Parse(file("sim/state.json").c_str());
    cJSON* port = cJSON_GetArrayItem(cJSON_GetObjectItem(state, "ports"), 4);
    // The replacement frees the old item and hands the new one to the tree, so deleting the root
    // later releases it.
    cJSON_ReplaceItemInObject(cJSON_GetObjectItem(port, "peer"), "connected", cJSON_CreateFalse());
    char* text = cJSON_Print(state);
    replaceFile("sim/state.json", text);
    cJSON_free(text);
    cJSON_Delete(state);
    // This read is the first call after the edit, and it both reports the lost link and writes the
    // log line. Index 4 is Port 5 in the log.
    EXPECT_EQ(sys_port_linkStatus_ret(4), 0);
    EXPECT_EQ(systemLog(),
              std::vector<std::string>{"5;Jan 05 2024 13:45:10;%LINK-5-UPDOWN:Port 5 link down"});
    EXPECT_FALSE(sim::snapshot().ports[4].lastLink);
}
