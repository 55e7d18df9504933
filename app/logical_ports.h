// Logical port counts as the VLAN, aggregation and port handlers use them to
// walk ports and to index port sets.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

// Ports a port set can describe: three 32-bit words.
inline constexpr uint32_t PORT_SET_BITS = PORT_SET_WORDS * 32;

// sys_logic_port_num_ret(), bounded to what a port set can describe, so a
// count the platform reports wrongly never walks a port set past its words.
inline uint32_t logicalPortCount()
{
    return static_cast<uint32_t>(std::clamp(sys_logic_port_num_ret(), 0, static_cast<int>(PORT_SET_BITS)));
}

// Front ports of a logical port count: all but the last eight, which stand
// for the aggregation groups.
inline uint32_t frontPortCount(uint32_t logicalCount)
{
    return logicalCount > TRUNK_GROUP_NUM ? logicalCount - TRUNK_GROUP_NUM : 0;
}

// Logical port index of a 1-based wire port number. Computed unsigned, so
// numbers below 1 become huge indexes that every range check refuses.
inline uint32_t wirePortToLogical(int number)
{
    return static_cast<uint32_t>(number) - 1u;
}

// Copies a port set out of a platform record.
inline void readPortSet(const void* record, size_t offset, uint32_t (&set)[PORT_SET_WORDS])
{
    std::memcpy(set, static_cast<const unsigned char*>(record) + offset, sizeof set);
}
