// Field offsets of the platform records and typed access to them. The records
// are byte layouts in native byte order; reading through memcpy keeps the
// agent's code the code that runs on the switch, whatever the alignment.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

template <typename T>
inline T recGet(const void* record, size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(record) + offset, sizeof value);
    return value;
}

template <typename T>
inline void recSet(void* record, size_t offset, T value)
{
    std::memcpy(static_cast<unsigned char*>(record) + offset, &value, sizeof value);
}

inline const char* recText(const void* record, size_t offset)
{
    return reinterpret_cast<const char*>(record) + offset;
}

// Cloud configuration record (280 bytes).
namespace tarqcfg {
inline constexpr size_t URL = 0;  // 256-byte NUL-terminated text
inline constexpr size_t URL_SIZE = 256;
inline constexpr size_t PORT = 256;       // uint32
inline constexpr size_t FREQUENCY = 260;  // uint32, seconds, 0..86400
inline constexpr size_t BETA = 268;       // uint32, non-zero for a beta build
}  // namespace tarqcfg

// Platform time record (344 bytes).
namespace systime {
inline constexpr size_t TZ_OFFSET = 280;  // int32, minutes ahead of UTC
inline constexpr size_t TZ_INDEX = 284;   // uint32, tz_info index
inline constexpr size_t DLS_FLAG = 296;   // uint32, 1 when daylight saving applies
inline constexpr size_t DLS_SHIFT = 316;  // uint16, minutes added in summer
}  // namespace systime

// Board configuration record.
namespace boardconf {
inline constexpr size_t PLATFORM_NAME = 36;  // NUL-terminated text
}

// VLAN entry record (72 bytes).
namespace vlanentry {
inline constexpr size_t NAME = 0;  // NUL-terminated text
inline constexpr size_t NAME_SIZE = 48;
inline constexpr size_t MEMBERS = 48;   // port set, 3 x uint32
inline constexpr size_t UNTAGGED = 60;  // port set, 3 x uint32
}  // namespace vlanentry

// MAC entry record (44 bytes).
namespace macentry {
inline constexpr size_t PORTS = 0;   // port set, 3 x uint32
inline constexpr size_t MAC = 12;    // 6 bytes
inline constexpr size_t VID = 20;    // uint32
inline constexpr size_t FLAGS = 28;  // uint32
inline constexpr uint32_t FLAG_STATIC = 8;
}  // namespace macentry

// MAC clear request (20 bytes).
namespace macclear {
inline constexpr size_t BY_VLAN = 1;  // uint8: 1 the VLAN at VID only, 0 every learned address
inline constexpr size_t VID = 8;      // uint32
}  // namespace macclear

// Local user record (108 bytes).
namespace localuser {
inline constexpr size_t NAME = 0;  // 33 bytes
inline constexpr size_t NAME_SIZE = 33;
inline constexpr size_t PASSWORD = 33;  // 67 bytes
inline constexpr size_t PASSWORD_SIZE = 67;
inline constexpr size_t PRIVILEGE = 100;  // uint32, 15 for the administrator
inline constexpr size_t KIND = 104;       // uint32, 2 for the administrator
}  // namespace localuser

// LLDP remote entry record (3364 bytes).
namespace lldpremote {
inline constexpr size_t LOCAL_PORT = 4;       // uint32, valid below 73
inline constexpr size_t CHASSIS_SUBTYPE = 8;  // int16, 4 = MAC address
inline constexpr size_t CHASSIS_ID = 48;      // text
inline constexpr size_t CHASSIS_ID_SIZE = 258;
inline constexpr size_t PORT_SUBTYPE = 306;  // int16
inline constexpr size_t PORT_ID = 340;       // text
inline constexpr size_t PORT_ID_SIZE = 256;
inline constexpr size_t SYS_NAME = 855;  // text
inline constexpr size_t SYS_NAME_SIZE = 256;
inline constexpr size_t SYS_DESC = 1111;  // text
inline constexpr size_t SYS_DESC_SIZE = 259;
inline constexpr size_t SYS_CAP = 1370;  // text
inline constexpr size_t SYS_CAP_SIZE = 258;
inline constexpr size_t MGMT_FLAG = 1628;     // uint8, 1 when an address is there
inline constexpr size_t MGMT_SUBTYPE = 1630;  // int8, 1 = IPv4
inline constexpr size_t MGMT_IPV4 = 1631;     // 4 bytes, first byte first
// Addresses of the other families take the same place: 16 bytes of an IPv6
// address, 6 of an IEEE 802 one.
inline constexpr size_t MGMT_ADDRESS = 1631;
inline constexpr size_t MGMT_ADDRESS_SIZE = 31;
}  // namespace lldpremote

// Port sets: logical port n is bit n % 32 of word n / 32.
inline bool portSetHas(const uint32_t* set, uint32_t port)
{
    return (set[port / 32] >> (port % 32)) & 1u;
}
inline void portSetAdd(uint32_t* set, uint32_t port)
{
    set[port / 32] |= 1u << (port % 32);
}
inline void portSetDel(uint32_t* set, uint32_t port)
{
    set[port / 32] &= ~(1u << (port % 32));
}
