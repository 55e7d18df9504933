// Platform calls of the hardware side: PoE, board temperature, LLDP
// neighbours and the port counters with their table.
#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/records.h"
#include "sim/sim.h"

using namespace sim;

namespace {

// Ports count from 0 here. The functions below call this before they index the port array with a
// PoE port.
bool badPoePort(uint8_t port)
{
    return port >= kPoePorts;
}

// Applies a PoE change and lets the links follow it at once: a device that
// lives on PoE loses its link with its power.
template <typename Change>
int poeChange(SimCall& c, uint8_t port, Change change)
{
    // Tested before c.mut(), so a port without PoE is refused without asking for the writable
    // state. The setters check their value first: a bad value on such a port reports E_POE_VALUE.
    if (badPoePort(port)) return E_NOT_POE;
    State& s = c.mut();
    change(s.ports[port].poe);
    // Must follow the change, since the links are worked out from the new settings.
    settleLinks(s, baseNow(s));
    return 0;
}

void copyText(unsigned char* rec, size_t offset, size_t size, const std::string& text)
{
    // Copies at most size - 1 bytes and writes no terminator, so the record must be zeroed
    // beforehand; a longer text is cut. The size must be at least 1, or the subtraction would
    // wrap.
    std::memcpy(rec + offset, text.data(), std::min(text.size(), size - 1));
}

// The management address in the record's form: the IPv4 word first byte
// first, an IPv6 address's 16 bytes, a MAC address's 6. A text that does not
// parse for its family leaves the bytes zero.
void mgmtAddressBytes(const LldpNeighbour& n, unsigned char* out)
{
    // An IPv6 address is the longest of the three forms, so a field that holds its 16 bytes holds
    // the others too.
    static_assert(lldpremote::MGMT_ADDRESS_SIZE >= sizeof(in6_addr));
    Mac mac{};
    if (n.mgmtSubtype == MGMT_FAMILY_IPV4) {
        const uint8_t ip[4] = {uint8_t(n.mgmtIp >> 24), uint8_t(n.mgmtIp >> 16), uint8_t(n.mgmtIp >> 8),
                               uint8_t(n.mgmtIp)};
        std::memcpy(out, ip, sizeof ip);
    } else if (n.mgmtSubtype == MGMT_FAMILY_IPV6) {
        in6_addr ip6{};
        // Parsed into a local first, so a bad text cannot leave part of an address in the record.
        if (inet_pton(AF_INET6, n.mgmtAddress.c_str(), &ip6) == 1) std::memcpy(out, &ip6, sizeof ip6);
    } else if (n.mgmtSubtype == MGMT_FAMILY_IEEE802 && parseMac(n.mgmtAddress.c_str(), &mac)) {
        std::memcpy(out, mac.data(), mac.size());
    }
}

// Common path of the named counter functions and the table slots. The call name selects the fault
// and labels the journal entry; the key selects the counter.
int readCounter(const char* call, const char* key, uint32_t lport, uint64_t* value)
{
    SimCall c(call);
    c.arg("lport", lport);
    if (c.fault()) return c.finish(c.fault());
    if (!value) return c.finish(E_NULL);
    if (lport >= uint32_t(kLogicalPorts)) return c.finish(E_PORT);
    // An empty key marks an unassigned slot. It is handled after the port check, so such a slot
    // still refuses a port out of range.
    if (!*key) {
        *value = 0;
    } else if (!counterValue(c.st(), lport, key, baseNow(c.st()), value)) {
        // Reached when counterValue does not deliver the key for this port.
        return c.finish(E_INVALID);
    }
    // Recorded last, so a refused call shows no value.
    c.arg("value", int64_t(*value));
    return c.finish(0);
}

// Slots of the counter table; an unassigned slot reads 0.
constexpr const char* kSlotKeys[24] = {"rxPackets",
                                       "rxOctets",
                                       "rxDiscards",
                                       "rxUnicast",
                                       "rxCrcErrors",
                                       "rxUndersize",
                                       "rxOversize",
                                       "rxFragments",
                                       "rxJabbers",
                                       "txOctets",
                                       "txDiscards",
                                       "txUnicast",
                                       "txPackets",
                                       "txNonUnicast",
                                       "txLateCollisions",
                                       "txDeferred",
                                       "rxPause",
                                       "rxMulticast",
                                       "txPause",
                                       "rxBroadcast",
                                       "",
                                       "txMulticast",
                                       "",
                                       "txBroadcast"};

// A table entry is a plain function pointer that receives only port and output, so the slot number
// has to be part of the function itself: one instance for each K.
template <int K>
int mibSlot(uint32_t lport, uint64_t* value)
{
    // Each instance has its own name, built on its first call. For K = 1 it is
    // "user_mibtbls.ops[1]", and the key read is "rxOctets".
    static const std::string name = "user_mibtbls.ops[" + std::to_string(K) + "]";
    return readCounter(name.c_str(), kSlotKeys[K], lport, value);
}

// Expands the sequence 0, 1, 2 and so on into the addresses of mibSlot<0>, mibSlot<1>, mibSlot<2>,
// so a position in the table equals the index of its key.
template <int... K>
constexpr std::array<mib_counter_op_t, sizeof...(K)> slotTable(std::integer_sequence<int, K...>)
{
    return {&mibSlot<K>...};
}

// The 24 must agree with the length of kSlotKeys, because each instance indexes that array with
// its own number.
constexpr std::array<mib_counter_op_t, 24> kSlots = slotTable(std::make_integer_sequence<int, 24>{});

}  // namespace

extern "C" {

// The four rows differ only in their number and share one slot array, which has static storage, so
// the pointers stay valid.
const user_mibtbl_t user_mibtbls[4] = {
    {1, kSlots.data()}, {2, kSlots.data()}, {3, kSlots.data()}, {4, kSlots.data()}};

// ---- PoE ---------------------------------------------------------------------------------
// Voltage in 0.1 V, current in mA, temperature in degrees, power in 0.1 W.
int sal_poe_port_measurements_query_get(uint8_t port, uint16_t* voltage, uint16_t* current,
                                        uint16_t* temperature, uint16_t* power)
{
    SimCall c("sal_poe_port_measurements_query_get");
    c.arg("port", port);
    if (c.fault()) return c.finish(c.fault());
    if (!voltage || !current || !temperature || !power) return c.finish(E_NULL);
    if (badPoePort(port)) return c.finish(E_NOT_POE);
    // Voltage and current follow from the power, so an unpowered port reads 0 for both. Tenths of
    // a watt times 1000, divided by tenths of a volt, give mA: 15.0 W is 150 * 1000 / 535 = 280
    // mA, the fraction dropped. The temperature is the board's base value plus 2, held at 0 or
    // above because the output is unsigned.
    uint32_t deciWatts = poePowerDeciWatts(c.st(), port, baseNow(c.st()));
    *power = uint16_t(deciWatts);
    *voltage = deciWatts ? 535 : 0;
    *current = uint16_t(deciWatts ? deciWatts * 1000 / 535 : 0);
    *temperature = uint16_t(std::lround(std::max(0.0, c.st().temperature + 2.0)));
    c.arg("power", *power);
    return c.finish(0);
}

int sal_poe_port_ext_config_query_get(uint8_t port, uint8_t* mode, uint8_t* thresholdType, uint8_t* maxPower,
                                      uint8_t* priority, uint8_t* reserved)
{
    SimCall c("sal_poe_port_ext_config_query_get");
    c.arg("port", port);
    if (c.fault()) return c.finish(c.fault());
    // Every output is required, even from a caller that wants just one of them.
    if (!mode || !thresholdType || !maxPower || !priority || !reserved) return c.finish(E_NULL);
    if (badPoePort(port)) return c.finish(E_NOT_POE);
    // Threshold type, maximum power and priority come from the stored settings; mode and reserved
    // are constants.
    const Poe& poe = c.st().ports[port].poe;
    *mode = 1;
    *thresholdType = uint8_t(poe.thresholdType);
    *maxPower = uint8_t(poe.maxPower);
    *priority = uint8_t(poe.priority);
    *reserved = 0;
    return c.finish(0);
}

int sal_poe_port_config_query_get(uint8_t port, uint8_t* enabled, uint8_t* autoMode, uint8_t* detection,
                                  uint8_t* classification, uint8_t* disconnect, uint8_t* pairs)
{
    SimCall c("sal_poe_port_config_query_get");
    c.arg("port", port);
    if (c.fault()) return c.finish(c.fault());
    if (!enabled || !autoMode || !detection || !classification || !disconnect || !pairs)
        return c.finish(E_NULL);
    if (badPoePort(port)) return c.finish(E_NOT_POE);
    const Port& p = c.st().ports[port];
    // The class is reported only while power flows. Detection needs just a connected device that
    // draws power, so a device kept without power shows detection 1 and class 0. The autoMode
    // output carries the classification type.
    bool powered = poePowerDeciWatts(c.st(), port, baseNow(c.st())) > 0;
    // The caller may pass one scratch byte for several outputs; the one it reads is written last.
    *pairs = 0;
    *disconnect = 1;
    *classification = uint8_t(powered ? p.peer.pdClass : 0);
    *detection = uint8_t(p.peer.connected && p.peer.drawDeciWatts ? 1 : 0);
    *autoMode = uint8_t(p.poe.classification);
    *enabled = p.poe.enabled ? 1 : 0;
    return c.finish(0);
}

int sal_poe_port_pse_enable_set(uint8_t port, uint8_t enable)
{
    SimCall c("sal_poe_port_pse_enable_set");
    c.arg("port", port).arg("enable", enable);
    if (c.fault()) return c.finish(c.fault());
    if (enable > 1) return c.finish(E_POE_VALUE);
    // The setters pass only the assignment to poeChange, which does the port check and the link
    // update and returns the code to finish with.
    return c.finish(poeChange(c, port, [&](Poe& poe) { poe.enabled = enable == 1; }));
}

int sal_poe_power_th_type_config_set(uint8_t port, uint8_t type)
{
    SimCall c("sal_poe_power_th_type_config_set");
    c.arg("port", port).arg("type", type);
    if (c.fault()) return c.finish(c.fault());
    // Only the two named types are accepted; other numbers are refused before the port is looked
    // at.
    if (type != THRESHOLD_CLASS && type != THRESHOLD_USER) return c.finish(E_POE_VALUE);
    return c.finish(poeChange(c, port, [&](Poe& poe) { poe.thresholdType = type; }));
}

int sal_poe_port_classification_type_config_set(uint8_t port, uint8_t type)
{
    SimCall c("sal_poe_port_classification_type_config_set");
    c.arg("port", port).arg("type", type);
    if (c.fault()) return c.finish(c.fault());
    if (type != CLASSIFICATION_FIXED && type != CLASSIFICATION_AUTO) return c.finish(E_POE_VALUE);
    // This is the value that sal_poe_port_config_query_get returns as autoMode.
    return c.finish(poeChange(c, port, [&](Poe& poe) { poe.classification = type; }));
}

// 1 to 150 steps of 0.2 W: up to 30 W.
int sal_poe_port_maxpower_config_set(uint8_t port, uint8_t maxPower)
{
    SimCall c("sal_poe_port_maxpower_config_set");
    c.arg("port", port).arg("maxPower", maxPower);
    if (c.fault()) return c.finish(c.fault());
    // Zero is refused too: the lowest limit is one step. A value of 77 means 15.4 W.
    if (maxPower < 1 || maxPower > 150) return c.finish(E_POE_VALUE);
    return c.finish(poeChange(c, port, [&](Poe& poe) { poe.maxPower = maxPower; }));
}

int sal_poe_port_priority_config_set(uint8_t port, uint8_t priority)
{
    SimCall c("sal_poe_port_priority_config_set");
    c.arg("port", port).arg("priority", priority);
    if (c.fault()) return c.finish(c.fault());
    // The upper bound is enough, since the type is unsigned and 0 is accepted.
    if (priority > PRIORITY_CRITICAL) return c.finish(E_POE_VALUE);
    return c.finish(poeChange(c, port, [&](Poe& poe) { poe.priority = priority; }));
}

// Cuts the port's power for two seconds; a device living on PoE then boots
// and has its link back six seconds after the cycle.
int sal_poe_port_reset_set(uint8_t port, uint8_t reset)
{
    SimCall c("sal_poe_port_reset_set");
    c.arg("port", port).arg("reset", reset);
    if (c.fault()) return c.finish(c.fault());
    if (badPoePort(port)) return c.finish(E_NOT_POE);
    // Only 1 asks for a cycle. Unlike in the setters, the port is checked before the value here.
    if (reset != 1) return c.finish(E_POE_VALUE);
    // A port with PoE switched off has no power to cut, so the request is refused instead of being
    // logged as a cycle.
    if (!c.st().ports[port].poe.enabled) return c.finish(E_POE_OFF);
    State& s = c.mut();
    // Only the start of the cycle is stored. It is on the baseNow clock, which the power and link
    // calculations also use, while the log entry takes wallNow.
    s.ports[port].poe.cycleAt = baseNow(s);
    // People count ports from 1, so port 0 appears as "Port 1" in the log.
    appendSystemLog(s, wallNow(s), 5, "%POE-5-CYCLE",
                    "Port " + std::to_string(port + 1) + " PoE power cycled");
    // Settled at once, so the link loss shows now and not at some later call.
    settleLinks(s, baseNow(s));
    return c.finish(0);
}

// Allocated: the power delivered now; reserved: the guard band held back.
int sal_poe_total_power_allocated_query_get(uint16_t* allocated, uint16_t* reserved)
{
    SimCall c("sal_poe_total_power_allocated_query_get");
    if (c.fault()) return c.finish(c.fault());
    // Both outputs are checked before either is written, so a refused call changes neither. The
    // allocated total is in 0.1 W.
    if (!allocated || !reserved) return c.finish(E_NULL);
    *allocated = uint16_t(poeTotalDeciWatts(c.st(), baseNow(c.st())));
    *reserved = uint16_t(c.st().poeGuardBand);
    c.arg("allocated", *allocated);
    return c.finish(0);
}

int sal_poe_system_power_management_query_get(uint16_t* mode, uint16_t* budget, uint16_t* guardBand)
{
    SimCall c("sal_poe_system_power_management_query_get");
    if (c.fault()) return c.finish(c.fault());
    // The mode is a constant; budget and guard band are the configured values and do not move with
    // the load.
    if (!mode || !budget || !guardBand) return c.finish(E_NULL);
    *mode = 1;
    *budget = uint16_t(c.st().poeBudget);
    *guardBand = uint16_t(c.st().poeGuardBand);
    return c.finish(0);
}

// Byte 0 the sensor, byte 1 the fraction in 1/256, byte 2 the signed whole
// degrees. The board warms by a degree for every 20 W of PoE delivered.
int sal_board_temperature_get(uint8_t out[3])
{
    SimCall c("sal_board_temperature_get");
    if (c.fault()) return c.finish(c.fault());
    if (!out) return c.finish(E_NULL);
    // The total is in 0.1 W, so 20 W is 200 units and one degree. A base of 40 with 74 W delivered
    // gives 40 + 740 / 200 = 43.7.
    double t = c.st().temperature + poeTotalDeciWatts(c.st(), baseNow(c.st())) / 200.0;
    // Keeps the whole degrees within a signed byte, the range of byte 2.
    t = std::min(127.0, std::max(-128.0, t));
    // Rounds down, not towards zero, so the fraction is positive below zero too: -0.5 becomes -1
    // and 128/256.
    double whole = std::floor(t);
    out[0] = 0;
    // For 43.7 this is 0.7 * 256 = 179, the rest dropped. The cap matters for a tiny negative
    // value, where the difference can round to exactly 1 and give 256, which a byte cannot hold.
    out[1] = uint8_t(std::min(255.0, (t - whole) * 256.0));
    // The signed step keeps the two's complement form: -1 is stored as 0xFF.
    out[2] = uint8_t(int8_t(whole));
    c.arg("temperature", int64_t(whole));
    return c.finish(0);
}

// ---- LLDP ------------------------------------------------------------------------------------
// A neighbour is seen only while the port has link.
int sal_lldp_portRemoteEntryInfo_get(uint32_t lport, uint8_t index, void* record3364)
{
    SimCall c("sal_lldp_portRemoteEntryInfo_get");
    c.arg("lport", lport).arg("index", index);
    if (c.fault()) return c.finish(c.fault());
    if (!record3364) return c.finish(E_NULL);
    if (!isFront(lport)) return c.finish(E_PORT);
    // An index beyond the platform's limit is a caller's error; one within it but without a
    // neighbour gets E_NO_NEIGHBOUR below. A caller can thus walk the indexes and tell an empty
    // place from a wrong request.
    if (index >= LLDP_NEIGHBOURS_PER_PORT) return c.finish(E_INVALID);
    const State& s = c.st();
    const Port& p = s.ports[lport];
    // The size test has to come before the element is read. A port without link reports no
    // neighbour although its entries remain in the state.
    if (index >= p.lldp.size() || !linkUp(s, lport, baseNow(s))) return c.finish(E_NO_NEIGHBOUR);
    const LldpNeighbour& n = p.lldp[index];
    auto* rec = static_cast<unsigned char*>(record3364);
    // The caller's buffer must hold LLDP_REMOTE_SIZE bytes. Zeroing it supplies the terminators
    // copyText leaves out and the zero bytes that stand for an address that did not parse.
    std::memset(rec, 0, LLDP_REMOTE_SIZE);
    recSet<uint32_t>(rec, lldpremote::LOCAL_PORT, lport);
    recSet<int16_t>(rec, lldpremote::CHASSIS_SUBTYPE, int16_t(n.chassisSubtype));
    copyText(rec, lldpremote::CHASSIS_ID, lldpremote::CHASSIS_ID_SIZE, n.chassisId);
    recSet<int16_t>(rec, lldpremote::PORT_SUBTYPE, int16_t(n.portSubtype));
    copyText(rec, lldpremote::PORT_ID, lldpremote::PORT_ID_SIZE, n.portId);
    copyText(rec, lldpremote::SYS_NAME, lldpremote::SYS_NAME_SIZE, n.sysName);
    copyText(rec, lldpremote::SYS_DESC, lldpremote::SYS_DESC_SIZE, n.sysDesc);
    copyText(rec, lldpremote::SYS_CAP, lldpremote::SYS_CAP_SIZE, n.capabilities);
    // Subtype 0 stands for no management address: flag, subtype and address then stay zero.
    if (n.mgmtSubtype != 0) {
        rec[lldpremote::MGMT_FLAG] = 1;
        rec[lldpremote::MGMT_SUBTYPE] = uint8_t(int8_t(n.mgmtSubtype));
        mgmtAddressBytes(n, rec + lldpremote::MGMT_ADDRESS);
    }
    c.arg("chassisId", n.chassisId.c_str());
    return c.finish(0);
}

// ---- Counters -----------------------------------------------------------------------------------
#define SIM_COUNTER(function, key)                        \
    int function(uint32_t lport, uint64_t* value)         \
    {                                                     \
        return readCounter(#function, key, lport, value); \
    }

// The macro turns the function's name into the call name, so fault and journal entry carry the
// name the caller used. Where a key also stands in kSlotKeys, as "rxPackets" does in slot 0,
// function and slot read the same counter. The packet size ranges, such as "rx64", have no slot
// and are reached only through these functions.
SIM_COUNTER(sal_mib_etherStatsPkts_get, "rxPackets")
SIM_COUNTER(sal_mib_dot3InPauseFrames_get, "rxPause")
SIM_COUNTER(sal_mib_dot3OutPauseFrames_get, "txPause")
SIM_COUNTER(sal_mib_dot3StatsFCSErrors_get, "rxCrcErrors")
SIM_COUNTER(sal_mib_etherStatsUnderSizePkts_get, "rxUndersize")
SIM_COUNTER(sal_mib_etherStatsOverSizePkts_get, "rxOversize")
SIM_COUNTER(sal_mib_etherStatsFragments_get, "rxFragments")
SIM_COUNTER(sal_mib_etherStatsJabbers_get, "rxJabbers")
SIM_COUNTER(sal_mib_etherStatsPkts64Octets_get, "rx64")
SIM_COUNTER(sal_mib_etherStatsPkts65to127Octets_get, "rx65to127")
SIM_COUNTER(sal_mib_etherStatsPkts128to255Octets_get, "rx128to255")
SIM_COUNTER(sal_mib_etherStatsPkts256to511Octets_get, "rx256to511")
SIM_COUNTER(sal_mib_etherStatsPkts512to1023Octets_get, "rx512to1023")
SIM_COUNTER(sal_mib_etherStatsPkts1024to1518Octets_get, "rx1024to1518")
SIM_COUNTER(sal_mib_ifOutOctets_get, "txOctets")
SIM_COUNTER(sal_mib_ifInOctets_get, "rxOctets")
SIM_COUNTER(sal_mib_etherStatsDropEvents_get, "rxDropEvents")
SIM_COUNTER(sal_mib_dot3_statsAlignmentErrors_get, "rxAlignmentErrors")
SIM_COUNTER(sal_mib_etherStatsDropInOverrun_get, "rxOverrunDrops")
SIM_COUNTER(sal_mib_dot1d_tpHCPortInDiscards_get, "rxDiscards")
SIM_COUNTER(sal_mib_ifOutDiscards_get, "txDiscards")
SIM_COUNTER(sal_mib_dot3StatsExcessiveCollisions_get, "txExcessiveCollisions")
SIM_COUNTER(sal_mib_dot1d_delayexceededdiscards_get, "txDelayExceededDiscards")
SIM_COUNTER(sal_mib_dot3StatsLateCollisions_get, "txLateCollisions")
SIM_COUNTER(sal_mib_dot3StatsDeferredTransmissions_get, "txDeferred")

}  // extern "C"
