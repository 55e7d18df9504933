// The codes and sizes the switch platform's calls speak, defined once for the
// agent (app/) and for the simulated switch (sim/) that implements the calls.
// The values are the firmware's; the names say what the platform means by them.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- Error codes (status calls; texts in sys_errStr_ret) --------------------
enum PlatformError : int {
    E_INVALID = 2,
    E_NULL = 3,
    E_NOT_FOUND = 4,
    E_EXISTS = 5,
    E_TABLE_FULL = 6,
    E_PORT = 8,
    E_VID = 9,
    E_NO_VLAN = 10,
    E_DEFAULT_VLAN = 11,
    E_PORT_MODE = 12,
    E_FILE = 13,
    E_PATH = 14,
    E_IMAGE = 16,
    E_PARTITION = 17,
    E_SYSINFO_KEY = 18,
    E_SYSTEM_NAME = 19,
    E_IP = 20,
    E_MASK = 21,
    E_GATEWAY = 22,
    E_DNS = 23,
    E_TOO_LONG = 24,
    E_PORT_DESC = 25,
    E_SPEED = 26,
    E_DUPLEX = 27,
    E_NOT_POE = 28,
    E_POE_VALUE = 29,
    E_NO_NEIGHBOUR = 30,
    E_USER_NAME = 31,
    E_PASSWORD = 32,
    E_DECRYPT = 33,
    E_TIME = 34,
    E_MGMT_VLAN = 35,
    E_GROUP = 36,
    E_OTHER_GROUP = 37,
    E_MAC = 38,
    E_VLAN_NAME = 41,
    E_DELIMITER = 42,
    E_POE_OFF = 43,
    E_DOWNLOAD = 46,
    E_IMAGE_SIZE = 47,
    E_TRUNK_MEMBERS = 386,  // more ports than TRUNK_MAX_MEMBERS in one group
    E_EMPTY = 497,          // an empty or missing text
    // The image checks of a firmware write, under the codes the cloud's error
    // table names for them.
    E_IMAGE_SIGNATURE = 20001,
    E_IMAGE_CRC32 = 20002,
};

// ---- Ports (sal_port_speed_*, sal_port_duplex_*, sal_port_speedDuplex_get) ---
inline constexpr uint32_t SPEED_10M = 0, SPEED_100M = 1, SPEED_1G = 2, SPEED_AUTO = 4, SPEED_DISABLED = 5;
inline constexpr uint32_t DUPLEX_FULL = 0, DUPLEX_HALF = 1;

// ---- VLANs -------------------------------------------------------------------
// Port modes of sal_vlan_portAdminMode_get/_set.
inline constexpr uint32_t MODE_CUSTOM = 0, MODE_ACCESS = 1, MODE_TRUNK = 2;
// Membership codes of sal_vlan_portAdminVlanMembership_get/_set: NONE takes a
// port out; when read, TAGGED and UNTAGGED both mean the port belongs.
inline constexpr uint32_t MEMBER_NONE = 0, MEMBER_TAGGED = 2, MEMBER_UNTAGGED = 3;
// The VLAN name buffers of the platform's name calls, terminator included.
inline constexpr size_t VLAN_NAME_SIZE = 40;

// ---- Link aggregation ------------------------------------------------------------
// Roles of a group's logical port (sys_trunk_portRole_ret).
inline constexpr int ROLE_NONE = 0, ROLE_LACP = 4, ROLE_STATIC = 5;
inline constexpr int TRUNK_MAX_MEMBERS = 8;  // ports in one group

// ---- Local users -----------------------------------------------------------------
// Slots of sal_sys_localUser_get/_addByIndex; slot 0 is the administrator.
inline constexpr uint32_t LOCAL_USER_SLOTS = 8;

// ---- PoE -------------------------------------------------------------------------
// PoE exists on the first sixteen logical ports, whatever the switch's size.
inline constexpr uint32_t POE_PORTS = 16;
// Power threshold types and classification types.
inline constexpr uint8_t THRESHOLD_CLASS = 1, THRESHOLD_USER = 2;
inline constexpr uint8_t CLASSIFICATION_FIXED = 0, CLASSIFICATION_AUTO = 1;
// Priorities, in order.
inline constexpr uint8_t PRIORITY_LOW = 0, PRIORITY_HIGH = 1, PRIORITY_CRITICAL = 2;

// ---- LLDP remote entries ------------------------------------------------------------
inline constexpr uint32_t LLDP_LOCAL_PORT_LIMIT = 73;  // local port numbers valid below this
inline constexpr int16_t CHASSIS_SUBTYPE_MAC = 4;      // chassis ID: a MAC address
inline constexpr uint8_t MGMT_PRESENT = 1;             // the management address flag
// Management address families.
inline constexpr int8_t MGMT_FAMILY_IPV4 = 1, MGMT_FAMILY_IPV6 = 2, MGMT_FAMILY_IEEE802 = 6;

// ---- Text buffers the calls fill, terminator included ----------------------------------
inline constexpr size_t IP_TEXT_SIZE = 16;         // sys_util_ip2Str
inline constexpr size_t MAC_TEXT_SIZE = 128;       // sys_util_mac2Str
inline constexpr size_t SYSTEM_NAME_SIZE = 256;    // sal_sys_systemName_get
inline constexpr size_t TEXT_BUFFER_SIZE = 128;    // port descriptions, versions, sysinfo values, words
inline constexpr size_t TIME_TEXT_SIZE = 32;       // sal_vondo_curtimestrT2_get
inline constexpr size_t CRYPT_SIZE = 129;          // sal_sys_adminCryptPassWD_get
inline constexpr size_t CLEAR_PASSWORD_SIZE = 65;  // sal_util_password_revDecrypt
