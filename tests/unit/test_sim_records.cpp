// Byte layouts of the records the simulated platform fills and takes.
#include <cstring>

#include "tests/unit/sim_fixture.h"

TEST_F(SimTest, CloudRecordRoundTripKeepsTheBytesTheAgentDoesNotKnow)
{
    unsigned char rec[TARQ_CONFIG_SIZE] = {};
    std::strcpy(reinterpret_cast<char*>(rec + tarqcfg::URL), "wss://svc.test:8443/ws");
    recSet<uint32_t>(rec, tarqcfg::PORT, 8443);
    recSet<uint32_t>(rec, tarqcfg::FREQUENCY, 86400);
    recSet<uint32_t>(rec, tarqcfg::BETA, 1);
    // Gives bytes outside the named fields distinct non-zero values: 264 is cut to 8 and 272 to
    // 16. Losing or moving them in the round trip would show in the comparison.
    for (int i = 264; i < 268; ++i)
        rec[i] = uint8_t(i);
    for (int i = 272; i < 280; ++i)
        rec[i] = uint8_t(i);
    ASSERT_EQ(sal_sys_tarq_config_set(rec), 0);

    unsigned char back[TARQ_CONFIG_SIZE];
    // The filler makes a byte that the call leaves unwritten differ from the record that was set.
    std::memset(back, 0xee, sizeof back);
    ASSERT_EQ(sal_sys_tarq_config_get(back), 0);
    EXPECT_EQ(std::memcmp(rec, back, sizeof rec), 0);

    // 86400 seconds, one day, was accepted above, so one more is just past the limit.
    recSet<uint32_t>(rec, tarqcfg::FREQUENCY, 86401);
    EXPECT_EQ(sal_sys_tarq_config_set(rec), E_INVALID);
}

TEST_F(SimTest, TimeRecordFieldsSitAtTheirOffsets)
{
    unsigned char rec[SYS_TIME_SIZE] = {};
    // Starts from the current record, so the fields not changed below hold values the platform
    // itself supplied.
    ASSERT_EQ(sal_sys_time_get(rec), 0);
    recSet<int32_t>(rec, systime::TZ_OFFSET, -330);
    recSet<uint32_t>(rec, systime::TZ_INDEX, 9);
    recSet<uint32_t>(rec, systime::DLS_FLAG, 1);
    recSet<uint16_t>(rec, systime::DLS_SHIFT, 60);
    ASSERT_EQ(sal_sys_dls_convert(rec), 0);
    ASSERT_EQ(sal_sys_time_set(rec), 0);
    unsigned char back[SYS_TIME_SIZE] = {};
    ASSERT_EQ(sal_sys_time_get(back), 0);
    EXPECT_EQ(recGet<int32_t>(back, systime::TZ_OFFSET), -330);
    EXPECT_EQ(recGet<uint32_t>(back, systime::TZ_INDEX), 9u);
    EXPECT_EQ(recGet<uint32_t>(back, systime::DLS_FLAG), 1u);
    EXPECT_EQ(recGet<uint16_t>(back, systime::DLS_SHIFT), 60);

    // Offsets are in minutes: 900 is 15 hours, beyond the 840 (14 hours) of the table's last row.
    recSet<int32_t>(rec, systime::TZ_OFFSET, 900);
    EXPECT_EQ(sal_sys_time_set(rec), E_TIME);
    EXPECT_EQ(tz_info[sal_sys_tzEntryNum_ret() - 1].offsetMinutes, 840);
}

TEST_F(SimTest, VlanEntryHasNameMembersAndUntaggedSets)
{
    unsigned char entry[VLAN_ENTRY_SIZE] = {};
    // The number is padded to four digits, so 30 gives VLAN0030.
    ASSERT_EQ(sal_vlan_nameStr_get(30, "VLAN", entry), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(entry), "VLAN0030");
    ASSERT_EQ(sal_vlan_adminEntry_create(30, entry), 0);
    ASSERT_EQ(sal_vlan_portAdminMode_set(6, MODE_TRUNK), 0);
    uint32_t set[VLAN_SET_WORDS] = {};
    // One bit for each VLAN, 32 to a word: VLAN 30 is bit 30 of word 0, and VLAN 40 would be bit 8
    // of word 1.
    set[30 / 32] |= 1u << (30 % 32);
    ASSERT_EQ(sal_vlan_portTrunkAllowedVlan_set(6, set), 0);

    uint32_t vid = 0;
    std::memset(entry, 0, sizeof entry);
    // The first argument is a position counted from 0 in order of VLAN number, not a VLAN number.
    // Position 0 is the default VLAN 1, 1 is VLAN 30, and 2 is past the end.
    ASSERT_EQ(sal_vlan_adminEntrySort_get(1, &vid, entry), 0);
    EXPECT_EQ(vid, 30u);
    EXPECT_STREQ(reinterpret_cast<char*>(entry + vlanentry::NAME), "VLAN0030");
    uint32_t members[3], untagged[3];
    // Copying avoids reading 32-bit words through a byte pointer that may not be aligned for them.
    std::memcpy(members, entry + vlanentry::MEMBERS, sizeof members);
    std::memcpy(untagged, entry + vlanentry::UNTAGGED, sizeof untagged);
    EXPECT_EQ(members[0], 1u << 6);
    EXPECT_EQ(untagged[0], 0u);  // a trunk port carries it tagged
    EXPECT_EQ(sal_vlan_adminEntrySort_get(2, &vid, entry), E_NOT_FOUND);
}

TEST_F(SimTest, StaticMacEntryLayout)
{
    unsigned char entry[MAC_ENTRY_SIZE];
    std::memset(entry, 0xee, sizeof entry);
    ASSERT_EQ(sal_l2_static_macEntry_get(0, entry), 0);
    // The ports are a bit set, so this is logical port 7, counted from 0.
    EXPECT_EQ(recGet<uint32_t>(entry, macentry::PORTS), 1u << 7);
    const uint8_t mac[6] = {0x02, 0x5c, 0x60, 0x00, 0x99, 0x01};
    EXPECT_EQ(std::memcmp(entry + macentry::MAC, mac, 6), 0);
    EXPECT_EQ(recGet<uint32_t>(entry, macentry::VID), 1u);
    EXPECT_EQ(recGet<uint32_t>(entry, macentry::FLAGS), macentry::FLAG_STATIC);
    EXPECT_EQ(entry[18], 0);  // unused bytes are zero

    // An empty slot still returns 0, so callers must look at the contents to tell it from a used
    // one. The buffer held slot 0 until now, so the zeros come from this call.
    ASSERT_EQ(sal_l2_static_macEntry_get(1, entry), 0);  // an empty slot is all zeros
    for (unsigned char b : entry)
        EXPECT_EQ(b, 0);
    EXPECT_EQ(sal_l2_static_macEntry_get(256, entry), E_INVALID);
}

TEST_F(SimTest, LldpRecordFields)
{
    unsigned char rec[LLDP_REMOTE_SIZE] = {};
    ASSERT_EQ(sal_lldp_portRemoteEntryInfo_get(16, 0, rec), 0);
    EXPECT_EQ(recGet<uint32_t>(rec, lldpremote::LOCAL_PORT), 16u);
    // LLDP's subtype 4 says the chassis id is a MAC address; port subtype 7 below means a locally
    // assigned name.
    EXPECT_EQ(recGet<int16_t>(rec, lldpremote::CHASSIS_SUBTYPE), 4);
    EXPECT_STREQ(recText(rec, lldpremote::CHASSIS_ID), "02:1A:7E:AA:00:01");
    EXPECT_EQ(recGet<int16_t>(rec, lldpremote::PORT_SUBTYPE), 7);
    EXPECT_STREQ(recText(rec, lldpremote::PORT_ID), "0017");
    EXPECT_STREQ(recText(rec, lldpremote::SYS_NAME), "core-sw-1");
    EXPECT_STREQ(recText(rec, lldpremote::SYS_CAP), "Bridge, Router");
    EXPECT_EQ(rec[lldpremote::MGMT_FLAG], 1);
    EXPECT_EQ(rec[lldpremote::MGMT_SUBTYPE], 1);
    // The address is stored in the order it is written, first part first, whatever the byte order
    // of the host.
    const uint8_t ip[4] = {192, 168, 0, 1};
    EXPECT_EQ(std::memcmp(rec + lldpremote::MGMT_IPV4, ip, 4), 0);

    // The record still holds the first neighbour's flag of 1, so a 0 shows that the call rewrote
    // it. Readers must test the flag before using the address.
    ASSERT_EQ(sal_lldp_portRemoteEntryInfo_get(16, 1, rec), 0);  // a neighbour without an address
    EXPECT_EQ(rec[lldpremote::MGMT_FLAG], 0);
    // Index 2 is allowed but has no neighbour, while 5 is outside the range; the two get different
    // codes.
    EXPECT_EQ(sal_lldp_portRemoteEntryInfo_get(16, 2, rec), E_NO_NEIGHBOUR);
    EXPECT_EQ(sal_lldp_portRemoteEntryInfo_get(16, 5, rec), E_INVALID);
}

TEST_F(SimTest, LocalUserAndBoardRecords)
{
    unsigned char user[LOCAL_USER_SIZE];
    std::memset(user, 0xee, sizeof user);
    ASSERT_EQ(sal_sys_localUser_get(1, user), 0);
    EXPECT_STREQ(recText(user, localuser::NAME), "operator");
    EXPECT_EQ(recGet<uint32_t>(user, localuser::PRIVILEGE), 7u);
    ASSERT_EQ(sal_sys_localUser_get(0, user), 0);
    EXPECT_STREQ(recText(user, localuser::NAME), "admin");
    EXPECT_EQ(recGet<uint32_t>(user, localuser::KIND), 2u);
    // An unused slot succeeds with an empty name, replacing the "admin" left in the buffer. Slot 8
    // is out of range, so the last one is 7.
    ASSERT_EQ(sal_sys_localUser_get(7, user), 0);
    EXPECT_STREQ(recText(user, localuser::NAME), "");
    EXPECT_EQ(sal_sys_localUser_get(8, user), E_INVALID);

    unsigned char board[BOARD_CONF_SIZE] = {};
    ASSERT_EQ(sal_sys_boardConf_get(board), 0);
    EXPECT_STREQ(recText(board, boardconf::PLATFORM_NAME), sim::snapshot().platformName.c_str());
}

TEST_F(SimTest, PortSetsOfTheAggregationGroups)
{
    uint32_t set[PORT_SET_WORDS] = {};
    portSetAdd(set, 2);
    portSetAdd(set, 3);
    // The members are set through the LACP call and read back through the general trunk call, so
    // both must work on the same group.
    ASSERT_EQ(sal_lacp_activeMode_set(1, set), 0);
    uint32_t back[PORT_SET_WORDS] = {};
    ASSERT_EQ(sal_trunk_member_get(1, back), 0);
    // Ports 2 and 3 are bits 2 and 3: 4 + 8 = 12, or 0xc.
    EXPECT_EQ(back[0], 0xcu);
    EXPECT_EQ(back[1], 0u);
    // Port 19 was not added in this test, so its role comes from the default state; port 2 has its
    // role from the call above.
    EXPECT_EQ(sys_trunk_portRole_ret(19), ROLE_LACP);
    EXPECT_EQ(sys_trunk_portRole_ret(2), ROLE_LACP);
}
