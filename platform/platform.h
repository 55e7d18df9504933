// Declarations of the switch platform libraries (libsal: sal_/sys_, libfds: fds_,
// libcmd: cmd_) as the agent uses them, and the records they exchange.
//
// Conventions every call keeps:
// - A status call returns 0 on success and a platform error code (2..517 have
//   texts from sys_errStr_ret; platform/codes.h names them) on failure. The
//   caller makes the call once.
// - Codes passed in and out (speeds, VLAN modes, PoE types, ...) and the sizes
//   of the text buffers the calls fill are named in platform/codes.h.
// - A function whose name ends in _ret returns its value, not a status.
// - Getters fill caller-provided buffers, which the caller zeroes first; the
//   sizes are the ones named below.
// - Ports are logical indexes from 0; sys_logic_port_num_ret() gives their
//   count. The last eight logical ports stand for the aggregation groups.
// - Paths are device paths ("/var/config/running-config"); the platform
//   resolves them itself.
// - Records are byte layouts in the machine's native byte order; the agent
//   reads and writes their fields through platform/records.h.
//
// On the switch the firmware's libraries implement these; here sim/ does.
// docs/platform-calls.md gives each call's contract (units and ranges, what it
// changes, its failure codes, the requests that make it, how the kit checks
// it); a unit test fails when a call declared here has no row there.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "platform/codes.h"

// ---- Record sizes --------------------------------------------------------
inline constexpr size_t TARQ_CONFIG_SIZE = 280;   // cloud configuration record
inline constexpr size_t SYS_TIME_SIZE = 344;      // platform time record
inline constexpr size_t TZ_INFO_ENTRY_SIZE = 68;  // one tz_info entry
inline constexpr size_t BOARD_CONF_SIZE = 128;    // board configuration record
inline constexpr size_t VLAN_ENTRY_SIZE = 72;     // VLAN entry record
inline constexpr size_t MAC_ENTRY_SIZE = 44;      // MAC entry record
inline constexpr size_t MAC_CLEAR_SIZE = 20;      // MAC clear request
inline constexpr size_t LOCAL_USER_SIZE = 108;    // local user record
inline constexpr size_t LLDP_REMOTE_SIZE = 3364;  // LLDP remote entry record
inline constexpr size_t PORT_SET_WORDS = 3;       // port set: 3 x 32-bit words
inline constexpr size_t VLAN_SET_WORDS = 128;     // VLAN set: 4096 bits
inline constexpr int TRUNK_GROUP_NUM = 8;         // aggregation groups
inline constexpr int STATIC_MAC_SLOTS = 256;      // static MAC table slots
inline constexpr int LLDP_NEIGHBOURS_PER_PORT = 5;

// Local user record passed by value to sal_sys_localUser_addByIndex.
struct sys_userInfo_t {
    unsigned char bytes[LOCAL_USER_SIZE];
};

// Time-zone table entry: the zone's name, then its offset from UTC in minutes.
struct tz_info_t {
    char name[64];
    int32_t offsetMinutes;
};
static_assert(sizeof(tz_info_t) == TZ_INFO_ENTRY_SIZE);

// Counter table: entry 0's operations are indexed by slot (1 rxOctets,
// 3 rxUnicast, 9 txOctets, 11 txUnicast, 13 txNonUnicast, 17 rxMulticast,
// 19 rxBroadcast, 21 txMulticast, 23 txBroadcast).
typedef int (*mib_counter_op_t)(uint32_t lport, uint64_t* value);
struct user_mibtbl_t {
    uint32_t id;
    const mib_counter_op_t* ops;
};

extern "C" {

// ---- Exported data -------------------------------------------------------
extern const tz_info_t tz_info[];
extern const char text_severity[8][64];
extern const user_mibtbl_t user_mibtbls[4];

// ---- General -------------------------------------------------------------
const char* sys_errStr_ret(int code);
int sys_logic_port_num_ret(void);
uint32_t sys_util_str2ul_ret(const char* text);
// Writes the dotted-decimal text of an address into a 16-byte buffer. An
// address word holds the first octet in its most significant byte (the
// network-order word of the big-endian switch), on every build.
int sys_util_ip2Str(uint32_t ip, char* text16);
// Parses dotted-decimal text; 0 on success.
int sys_util_str2Ip(const char* text, uint32_t* ip);
// Writes the MAC address as text into a 128-byte buffer.
int sys_util_mac2Str(const uint8_t mac[6], char* text128);
// Splits off the text up to the next delimiter into token (tokenSize bytes)
// and tells how many characters to step over (the token and the delimiter).
int sys_util_getnext(const char* text, char delimiter, char* token, uint32_t tokenSize, uint32_t* step);
// Copies a VLAN name into a 40-byte buffer; non-zero for a name the platform refuses.
int sys_util_namestrcpy(char* out40, const char* name);
int sal_util_ipv4addrValid_ret(uint32_t ip, int flags);
int sal_util_ipv4StrValidate_ret(const char* text, int flags);
int sal_util_ipv6StrValidate_ret(const char* text, int flags);
int sal_util_isInValid_PortDes_ret(const char* description);
int sal_util_file_copy(const char* from, const char* to);
int sal_util_md5_hash(const char* text, uint32_t length, char* digest64);
int sal_util_password_revDecrypt(const char* crypt, char* clear65);

// ---- Cloud configuration and service contact ------------------------------
int sal_sys_tarq_config_get(void* record280);
int sal_sys_tarq_config_set(const void* record280);
int sal_tarq_LastActive_set(void);
int sal_tarq_LastActive_timediff_get(uint32_t* seconds);

// ---- Configuration save --------------------------------------------------
int cmd_parser_runningFile_print(int mode, const char* path);
int sal_sys_backupConfig_sync(int flags);

// ---- Identity ------------------------------------------------------------
uint32_t fds_sys_version_ret(void);
int sal_filter_ver_get(uint32_t version, char* text128);
int sal_sys_boardConf_get(void* record);  // platform name text at byte 36
int sal_sys_sysinfoVar_get(const char* key, char* value128);
int sal_sys_sysinfoVar_set(const char* key, const char* value);
int sal_sys_macAddr_get(uint8_t mac[6]);

// ---- Network and system settings -------------------------------------------
int sal_sys_systemName_get(char* name256);
int sal_sys_systemName_set(const char* name);
int sal_sys_dhcp_get(uint32_t* enabled);
int sal_sys_dhcp_set(uint32_t enabled);
int sal_sys_ip_get(uint32_t* ip, uint32_t* mask);
int sal_sys_ip_set(uint32_t ip, uint32_t mask);
int sal_sys_gateway_get(uint32_t* gateway);
int sal_sys_gateway_set(uint32_t gateway);
int sal_sys_staticDns_get(uint32_t* dns1, uint32_t* dns2);
int sal_sys_dns_set(uint32_t dns1, uint32_t dns2);
int sal_vlan_mgmtVid_get(uint32_t* vid);
int sal_vlan_mgmtVid_set(uint32_t vid);
int sal_sys_adminCryptPassWD_get(char* crypt129);
const char* fds_sys_adminUsername_ret(void);
int sal_sys_localUser_get(uint32_t index, void* record108);
int sal_sys_localUser_addByIndex(uint32_t index, sys_userInfo_t record);

// ---- Time ------------------------------------------------------------------
int sal_sys_time_get(void* record344);
int sal_sys_time_set(void* record344);
int sal_sys_tzEntryNum_ret(void);
int sal_sys_dls_convert(void* record344);
int sal_sys_isDLS_check(void* record344, struct tm when, uint32_t* inDaylightSaving);
int sal_vondo_curtimestrT2_get(char* text32);
int sal_vondo_uptimestrT2_get(char* text128);

// ---- Firmware ----------------------------------------------------------------
int sal_tftp_fwImage_download(const char* target, const char* file, const char* host);
int sal_wget_fwImage_download(const char* target, const char* url);
int sal_sys_fwImageSaveMem_gen(const char* target);
int sal_sys_fwImageLock_give(void);
int sal_sys_dualImageCurrSel_get(uint32_t* partition);
int sal_sys_fwImage_write(const char* image, uint32_t partition);

// ---- VLANs -------------------------------------------------------------------
int sal_vlan_operEntryNum_get(uint32_t* count);
int sal_vlan_adminEntrySort_get(uint32_t index, uint32_t* vid, void* entry72);
int sal_vlan_defaultVid_get(uint32_t* vid);
int sal_vlan_adminEntry_get(uint32_t vid, void* entry72);
int sal_vlan_nameStr_get(uint32_t vid, const char* prefix, void* entry72);
int sal_vlan_adminEntry_create(uint32_t vid, void* entry72);
int sal_vlan_adminEntry_destroy(uint32_t vid);
int sal_vlan_adminEntryExist_ret(uint32_t vid);
int sal_vlan_name_get(uint32_t vid, char* name40);
int sal_vlan_name_set(uint32_t vid, const char* name40);
int sal_vlan_portAdminMode_get(uint32_t lport, uint32_t* mode);
int sal_vlan_portAdminMode_set(uint32_t lport, uint32_t mode);
int sal_vlan_portAdminPvid_get(uint32_t lport, uint32_t* vid);
int sal_vlan_portAdminPvid_set(uint32_t lport, uint32_t vid);
int sal_vlan_portOperPvid_get(uint32_t lport, uint32_t* vid);
int sal_vlan_portAdminVlanMembership_get(uint32_t lport, uint32_t vid, uint32_t* membership);
int sal_vlan_portAdminVlanMembership_set(uint32_t lport, uint32_t vid, uint32_t membership);
int sal_vlan_portTrunkAllowedVlan_get(uint32_t lport, uint32_t vlanSet[VLAN_SET_WORDS]);
int sal_vlan_portTrunkAllowedVlan_set(uint32_t lport, const uint32_t vlanSet[VLAN_SET_WORDS]);
int sal_custom_igmp_set_to_default(uint32_t vid);
int sal_custom_mld_set_to_default(uint32_t vid);

// ---- MAC table -----------------------------------------------------------------
int sal_l2_static_macEntry_get(uint32_t slot, void* entry44);
int sal_l2_static_macEntry_del(const void* entry44);
int sal_l2_static_macEntry_search(const void* entry44, uint8_t* found);
int sal_l2_macEntry_clear(const void* request20);
int sal_l2_macTbl_generate(uint32_t* count);
int sal_l2_macEntry_get(uint32_t index, void* entry44);

// ---- Link aggregation ------------------------------------------------------------
int sys_trunk_portRole_ret(uint32_t lport);
int sys_trunk_portTrunkInfo_ret(uint32_t lport, int flags);  // group index or -1
int sal_trunk_member_get(uint32_t group, uint32_t portSet[PORT_SET_WORDS]);
int sal_trunk_group_del(uint32_t group);
int sal_lacp_activeMode_set(uint32_t group, const uint32_t portSet[PORT_SET_WORDS]);
int sal_trunk_staticMember_set(uint32_t group, const uint32_t portSet[PORT_SET_WORDS]);

// ---- Ports -------------------------------------------------------------------------
int sal_port_descp_get(uint32_t lport, char* text128);
int sal_port_descp_set(uint32_t lport, const char* text);
int sal_port_speed_get(uint32_t lport, uint32_t record[2]);  // auto flag, speed code
int sal_port_speed_set(uint32_t lport, uint32_t autoFlag, uint32_t speed);
int sal_port_duplex_get(uint32_t lport, uint32_t record[2]);  // auto flag, duplex code
int sal_port_duplex_set(uint32_t lport, uint32_t autoFlag, uint32_t duplex);
int sal_port_enable_get(uint32_t lport, uint32_t* enabled);
int sal_port_enable_set(uint32_t lport, uint32_t enabled);
int sal_port_speedDuplex_get(uint32_t lport, uint32_t record[2]);  // speed code, 1 full / 0 half
int sys_port_linkStatus_ret(uint32_t lport);

// ---- PoE (ports as unsigned 8-bit logical indexes) -----------------------------------
int sal_poe_port_measurements_query_get(uint8_t port, uint16_t* voltage, uint16_t* current,
                                        uint16_t* temperature, uint16_t* power);
int sal_poe_port_ext_config_query_get(uint8_t port, uint8_t* mode, uint8_t* thresholdType, uint8_t* maxPower,
                                      uint8_t* priority, uint8_t* reserved);
int sal_poe_port_config_query_get(uint8_t port, uint8_t* enabled, uint8_t* autoMode, uint8_t* detection,
                                  uint8_t* classification, uint8_t* disconnect, uint8_t* pairs);
int sal_poe_port_pse_enable_set(uint8_t port, uint8_t enable);
int sal_poe_power_th_type_config_set(uint8_t port, uint8_t type);
int sal_poe_port_classification_type_config_set(uint8_t port, uint8_t type);
int sal_poe_port_maxpower_config_set(uint8_t port, uint8_t maxPower);
int sal_poe_port_priority_config_set(uint8_t port, uint8_t priority);
int sal_poe_port_reset_set(uint8_t port, uint8_t reset);
int sal_poe_total_power_allocated_query_get(uint16_t* allocated, uint16_t* reserved);
int sal_poe_system_power_management_query_get(uint16_t* mode, uint16_t* budget, uint16_t* guardBand);
int sal_board_temperature_get(uint8_t out[3]);

// ---- LLDP ----------------------------------------------------------------------------
int sal_lldp_portRemoteEntryInfo_get(uint32_t lport, uint8_t index, void* record3364);

// ---- Counters (logical port, 64-bit result) --------------------------------------------
int sal_mib_etherStatsPkts_get(uint32_t lport, uint64_t* value);
int sal_mib_dot3InPauseFrames_get(uint32_t lport, uint64_t* value);
int sal_mib_dot3OutPauseFrames_get(uint32_t lport, uint64_t* value);
int sal_mib_dot3StatsFCSErrors_get(uint32_t lport, uint64_t* value);
int sal_mib_etherStatsUnderSizePkts_get(uint32_t lport, uint64_t* value);
int sal_mib_etherStatsOverSizePkts_get(uint32_t lport, uint64_t* value);
int sal_mib_etherStatsFragments_get(uint32_t lport, uint64_t* value);
int sal_mib_etherStatsJabbers_get(uint32_t lport, uint64_t* value);
int sal_mib_etherStatsPkts64Octets_get(uint32_t lport, uint64_t* value);
int sal_mib_etherStatsPkts65to127Octets_get(uint32_t lport, uint64_t* value);
int sal_mib_etherStatsPkts128to255Octets_get(uint32_t lport, uint64_t* value);
int sal_mib_etherStatsPkts256to511Octets_get(uint32_t lport, uint64_t* value);
int sal_mib_etherStatsPkts512to1023Octets_get(uint32_t lport, uint64_t* value);
int sal_mib_etherStatsPkts1024to1518Octets_get(uint32_t lport, uint64_t* value);
int sal_mib_ifOutOctets_get(uint32_t lport, uint64_t* value);
int sal_mib_ifInOctets_get(uint32_t lport, uint64_t* value);
int sal_mib_etherStatsDropEvents_get(uint32_t lport, uint64_t* value);
int sal_mib_dot3_statsAlignmentErrors_get(uint32_t lport, uint64_t* value);
int sal_mib_etherStatsDropInOverrun_get(uint32_t lport, uint64_t* value);
int sal_mib_dot1d_tpHCPortInDiscards_get(uint32_t lport, uint64_t* value);
int sal_mib_ifOutDiscards_get(uint32_t lport, uint64_t* value);
int sal_mib_dot3StatsExcessiveCollisions_get(uint32_t lport, uint64_t* value);
int sal_mib_dot1d_delayexceededdiscards_get(uint32_t lport, uint64_t* value);
int sal_mib_dot3StatsLateCollisions_get(uint32_t lport, uint64_t* value);
int sal_mib_dot3StatsDeferredTransmissions_get(uint32_t lport, uint64_t* value);

}  // extern "C"
