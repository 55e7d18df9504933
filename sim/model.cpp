// The switch model's rules: the default switch, and everything derived from the
// stored state at the moment it is read (link, negotiated speed, PoE power,
// VLAN membership, the MAC table, counters).
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/sim.h"

namespace sim {
namespace {

// Both windows start at the port's poe.cycleAt and exclude their end. With cycleAt at 100,
// poeWants refuses power at 100 and 101 and allows it again from 102, while frontLinkUp keeps a
// powered device's link down up to and including 105. The boot window has to be the longer one,
// because it covers the unpowered time as well as the start-up.
constexpr int64_t kPoeOffSeconds = 2;    // a power cycle keeps the port unpowered this long
constexpr int64_t kPdBootSeconds = 6;    // a PoE-powered device has link again this long after a cycle
constexpr uint64_t kAverageFrame = 500;  // bytes, to turn traffic rates into packet counts

uint32_t ip4(int a, int b, int c, int d)
{
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

Mac mac6(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f)
{
    return Mac{a, b, c, d, e, f};
}

// Rates are bytes per second from the switch's side: rx is what the port receives. Everything not
// set here keeps the default of Peer, so PoE fields need poweredDevice.
Peer peer(uint32_t speed, uint64_t rx, uint64_t tx, std::vector<PeerMac> macs)
{
    Peer p;
    p.connected = true;
    p.maxSpeed = speed;
    p.rxBytesPerSec = rx;
    p.txBytesPerSec = tx;
    p.macs = std::move(macs);
    return p;
}

// The draw is in tenths of a watt, so 62 means 6.2 W. Setting poweredByPoe ties the link to the
// power: frontLinkUp reports no link while the port delivers nothing.
Peer poweredDevice(uint32_t speed, uint32_t pdClass, uint32_t draw, uint64_t rx, uint64_t tx,
                   std::vector<PeerMac> macs)
{
    Peer p = peer(speed, rx, tx, std::move(macs));
    p.poweredByPoe = true;
    p.pdClass = pdClass;
    p.drawDeciWatts = draw;
    return p;
}

// Base counters of a port as if it had already moved this much traffic.
void seedCounters(Port& port, uint64_t rxBytes, uint64_t txBytes);

// Leaves the chassis and management address subtypes at the defaults of LldpNeighbour; chassisKind
// and otherAddress change them on a copy afterwards.
LldpNeighbour neighbour(const char* chassis, const char* portId, int portSubtype, const char* name,
                        const char* desc, const char* caps, uint32_t mgmtIp)
{
    LldpNeighbour n;
    n.chassisId = chassis;
    n.portId = portId;
    n.portSubtype = portSubtype;
    n.sysName = name;
    n.sysDesc = desc;
    n.capabilities = caps;
    n.mgmtIp = mgmtIp;
    return n;
}

// The password field stays unset here, and fillSecrets later gives a random one to a named account
// whose crypt is empty.
User user(const char* name, uint32_t privilege, uint32_t kind)
{
    User u;
    u.name = name;
    u.privilege = privilege;
    u.kind = kind;
    return u;
}

void defaultPeers(State& s)
{
    auto& p = s.ports;
    // Port indexes count from 0, so p[0] is the port that log messages call Port 1. The 0 after a
    // MAC is its VLAN and means that learnPort uses the PVID of the port carrying the traffic.
    p[0].peer =
        poweredDevice(SPEED_100M, 3, 62, 250000, 4000, {{mac6(0x02, 0x5c, 0x10, 0x00, 0x00, 0x21), 0}});
    p[1].peer = poweredDevice(SPEED_1G, 4, 128, 400000, 1200000,
                              {{mac6(0x02, 0x5c, 0x20, 0x00, 0x00, 0x31), 0},
                               {mac6(0x02, 0x5c, 0x20, 0x00, 0x01, 0x01), 0},
                               {mac6(0x02, 0x5c, 0x20, 0x00, 0x01, 0x02), 0}});
    p[2].peer = poweredDevice(
        SPEED_100M, 2, 41, 20000, 30000,
        {{mac6(0x02, 0x5c, 0x30, 0x00, 0x00, 0x41), 0}, {mac6(0x02, 0x5c, 0x30, 0x00, 0x00, 0x42), 0}});
    p[3].peer =
        poweredDevice(SPEED_100M, 1, 30, 15000, 15000, {{mac6(0x02, 0x5c, 0x30, 0x00, 0x00, 0x43), 0}});
    p[4].peer = peer(SPEED_1G, 50000, 300000, {{mac6(0x02, 0x5c, 0x40, 0x00, 0x00, 0x51), 0}});
    p[5].peer = peer(SPEED_1G, 80000, 200000, {{mac6(0x02, 0x5c, 0x40, 0x00, 0x00, 0x52), 0}});
    p[6].peer = peer(SPEED_100M, 2000, 60000, {{mac6(0x02, 0x5c, 0x50, 0x00, 0x00, 0x61), 0}});
    p[7].peer = peer(SPEED_1G, 3000000, 2500000, {{mac6(0x02, 0x5c, 0x60, 0x00, 0x00, 0x71), 0}});
    p[16].peer = peer(SPEED_1G, 6000000, 4000000, {{mac6(0x02, 0x1a, 0x7e, 0xaa, 0x00, 0x01), 0}});
    // These come on top of the one listed address, so learnPort walks 301 addresses for this port.
    // peerMacAt computes them from the index instead of storing them.
    p[16].peer.generatedMacs = 300;
    // The uplink and the NAS have carried traffic for weeks: their counters
    // are past what 32 bits hold from the first read on.
    seedCounters(p[16], 5200000000000ull, 3100000000000ull);
    seedCounters(p[7], 2300000000ull, 9100000000ull);
}

// PoE settings of every kind the service can read back.
void defaultPoe(State& s)
{
    auto& p = s.ports;
    p[1].poe.priority = PRIORITY_HIGH;        // the access point
    p[3].poe.thresholdType = THRESHOLD_USER;  // the second phone: a fixed 15.4 W limit
    p[3].poe.classification = CLASSIFICATION_FIXED;
    p[3].poe.maxPower = 77;
    p[14].poe.thresholdType = THRESHOLD_USER;  // an empty port kept to 7 W
    p[14].poe.classification = CLASSIFICATION_FIXED;
    p[14].poe.maxPower = 35;
    // An empty port takes nothing from the budget whatever its priority, because poeWants refuses
    // a port without a connected partner.
    p[14].poe.priority = PRIORITY_CRITICAL;
    p[15].poe.enabled = false;
}

// Takes the neighbour by value and returns the changed copy, so calls can be nested. The IPv4
// field is zeroed because the address now lives in the text field, in the form named by the
// subtype.
LldpNeighbour otherAddress(LldpNeighbour n, int subtype, const char* address)
{
    n.mgmtSubtype = subtype;
    n.mgmtIp = 0;
    n.mgmtAddress = address;
    return n;
}

LldpNeighbour chassisKind(LldpNeighbour n, int subtype)
{
    n.chassisSubtype = subtype;
    return n;
}

// Every chassis-id subtype (1-7), every port-id subtype (1-7) and each kind
// of management address (IPv4, IPv6, IEEE 802, none) appears among them.
void defaultNeighbours(State& s)
{
    auto& p = s.ports;
    p[0].lldp = {neighbour("02:5C:10:00:00:21", "eth0", 5, "cam-entrance", "Network camera, firmware 4.2",
                           "Station Only", ip4(192, 168, 0, 21))};
    p[1].lldp = {neighbour("02:5C:20:00:00:31", "eth0", 5, "ap-lobby", "Dual-band wireless access point",
                           "Bridge, WLAN Access Point", ip4(192, 168, 0, 31))};
    p[2].lldp = {neighbour("02:5C:30:00:00:41", "1", 7, "phone-reception", "Desk phone, SIP firmware 3.1",
                           "Bridge, Telephone", ip4(192, 168, 0, 41))};
    p[16].lldp = {neighbour("02:1A:7E:AA:00:01", "0017", 7, "core-sw-1", "Core switch, 48 ports, release 9.4",
                            "Bridge, Router", ip4(192, 168, 0, 1))};
    LldpNeighbour cabinet =
        neighbour("cabinet-2", "ge-0/0/5", 5, "cabinet-2", "Patch field media converter", "Repeater", 0);
    cabinet.chassisSubtype = 7;
    cabinet.mgmtSubtype = 0;
    // Has to follow the assignment to p[16].lldp above, which replaces the whole list. The port
    // then reports two neighbours.
    p[16].lldp.push_back(cabinet);
    p[3].lldp = {otherAddress(neighbour("02:5C:30:00:00:43", "02:5C:30:00:00:43", 3, "phone-office",
                                        "Desk phone, SIP firmware 3.1", "Bridge, Telephone", 0),
                              2, "fd00:5c::43")};
    p[4].lldp = {otherAddress(chassisKind(neighbour("enp3s0", "LAN port", 1, "pc-finance-1",
                                                    "Workstation\nLinux 6.1", "Station Only", 0),
                                          6),
                              6, "02:5C:40:00:00:51")};
    p[5].lldp = {chassisKind(neighbour("192.168.0.52", "192.168.0.52", 4, "pc-finance-2", "Workstation",
                                       "Station Only", ip4(192, 168, 0, 52)),
                             5)};
    p[6].lldp = {chassisKind(neighbour("PRN-7-CHASSIS", "nic0", 2, "printer-2nd-floor", "Laser printer",
                                       "Other", ip4(192, 168, 0, 61)),
                             1)};
    LldpNeighbour vm = chassisKind(
        neighbour("vswitch0", "vm-port-3", 7, "nas-vm-backup", "Backup appliance", "Station Only", 0), 3);
    vm.mgmtSubtype = 0;
    p[7].lldp = {otherAddress(chassisKind(neighbour("nas-bond0", "circuit-8/1", 6, "nas-1",
                                                    "Network storage, 4 bays", "Bridge, Router", 0),
                                          2),
                              2, "fd00:5c::71"),
                 vm};
}

}  // namespace

// No switch ships with a known secret: the encryption key and every account's
// first password are random, made when a password is first used.
bool fillSecrets(State& s)
{
    bool changed = false;
    // The key must exist before passwordKey is read below, since the passwords are encrypted under
    // it. When the environment variable is set, no key is generated or stored in the state.
    if (s.passwordKey.empty() && !std::getenv("TARQ_SIM_PASSWORD_KEY")) {
        s.passwordKey = randomText(43);
        changed = true;
    }
    std::string key = passwordKey(s);
    // A pending clear-text password belongs to the first account. It is overwritten before
    // clear(), because clear() merely resets the length and would leave the characters in the
    // buffer.
    if (!s.pendingPassword.empty()) {
        s.users[0].crypt = encryptPassword(key, s.pendingPassword);
        std::fill(s.pendingPassword.begin(), s.pendingPassword.end(), '\0');
        s.pendingPassword.clear();
        changed = true;
    }
    for (User& u : s.users) {
        // Unused slots have no name and are skipped, and so are accounts that already have a
        // password. This makes repeated calls harmless: once everything is filled, nothing changes
        // and the result is false.
        if (u.name.empty() || !u.crypt.empty()) continue;
        // The random clear text is not kept, but it is not lost either: decryptPassword recovers
        // it from crypt with the same key.
        u.crypt = encryptPassword(key, randomText(12));
        changed = true;
    }
    return changed;
}

// The comparison is unsigned, so a port number that wrapped below zero becomes huge and is
// rejected too.
bool isFront(uint32_t lport)
{
    return lport < uint32_t(kFrontPorts);
}
bool isGroupPort(uint32_t lport)
{
    return lport >= uint32_t(kFirstGroupPort) && lport < uint32_t(kLogicalPorts);
}

// Builds the state in dependency order: partners and PoE settings first, then the link of the
// front ports, which is derived from them. Accounts get names and privileges but no passwords;
// those come from fillSecrets.
State defaultState()
{
    State s;
    // One reading of the clock serves all the stamps below, so boot, VLAN creation, port settings
    // and link start agree and address learning counts from a single moment.
    int64_t now = baseNow(s);
    s.bootTime = now;
    // The development cloud service's default address (tools/devcloud): an
    // agent that falls back to the stored server never leaves the machine
    // unless someone stored another one.
    s.cloudUrl = "ws://127.0.0.1:8765/";
    s.cloudPort = 8765;
    s.platformName = "TQ-BRD-16P2S";
    s.mac = mac6(0x02, 0x1a, 0x7e, 0x00, 0x16, 0x01);
    s.sysinfo = {{"sn", "TQ7716P0001234"},
                 {"hwver", "A2"},
                 {"part0timestamp", "2024-01-05 10:00:00"},
                 {"part1timestamp", "2024-01-05 10:00:00"}};
    s.systemName = "Switch-7716";
    s.ip = ip4(192, 168, 0, 239);
    s.mask = ip4(255, 255, 255, 0);
    s.gateway = ip4(192, 168, 0, 1);
    s.dns1 = ip4(192, 168, 0, 1);
    s.leaseIp = ip4(192, 168, 0, 150);
    s.leaseMask = ip4(255, 255, 255, 0);
    s.leaseGateway = ip4(192, 168, 0, 1);
    s.leaseDns1 = ip4(192, 168, 0, 1);
    s.leaseDns2 = ip4(192, 168, 0, 2);
    s.users[0] = user("admin", 15, 2);
    s.users[1] = user("operator", 7, 1);
    s.users[2] = user("monitor", 1, 1);
    s.vlans[1] = Vlan{"default", now};
    s.staticUsed[0] = true;
    s.staticMacs[0].mac = mac6(0x02, 0x5c, 0x60, 0x00, 0x99, 0x01);
    // Port sets are bit masks counted from port index 0, so bit 7 is the eighth front port, where
    // the NAS is connected.
    s.staticMacs[0].ports[0] = 1u << 7;
    for (auto& part : s.partitions)
        part.version = "1.0.3.12";
    defaultPeers(s);
    defaultNeighbours(s);
    defaultPoe(s);
    s.ports[1].description = "AP lobby";
    s.ports[16].description = "Uplink core";
    for (uint32_t p = 0; p < uint32_t(kLogicalPorts); ++p) {
        Port& port = s.ports[p];
        // Group ports are stamped as well, since learnPort also looks at the stamp of the port
        // that carries a member's traffic.
        port.vlanChangedAt = now;
        if (!isFront(p)) continue;
        // Recording the link here keeps the first settleLinks from logging a change for ports that
        // were up from the start. upSince is 0 whenever lastLink is false, a pairing that
        // settleLinks and restartDevice keep.
        port.lastLink = linkUp(s, p, now);
        port.upSince = port.lastLink ? now : 0;
    }
    return s;
}

// Returns a group index counted from 0, or -1 for none. A group port maps to its own group even
// when that group's role is ROLE_NONE, while a front port is matched against groups in use only.
// If several groups list it, the lowest index wins.
int groupOf(const State& s, uint32_t lport)
{
    if (isGroupPort(lport)) return int(lport) - kFirstGroupPort;
    if (!isFront(lport)) return -1;
    for (int g = 0; g < TRUNK_GROUP_NUM; ++g) {
        if (s.groups[g].role != ROLE_NONE && portSetHas(s.groups[g].members.data(), lport)) return g;
    }
    return -1;
}

// Gives the port whose VLAN settings and MAC table entries apply: the group port for a grouped
// front port, otherwise the port itself. Other numbers pass through unchanged, so the result needs
// no less checking than the argument.
uint32_t carrierPort(const State& s, uint32_t lport)
{
    int g = isFront(lport) ? groupOf(s, lport) : -1;
    return g < 0 ? lport : uint32_t(kFirstGroupPort + g);
}

// ---- PoE -------------------------------------------------------------------------
namespace {

uint32_t classLimit(uint32_t pdClass)
{
    static constexpr uint32_t limits[] = {154, 40, 70, 154, 300};
    return pdClass < 5 ? limits[pdClass] : 154;
}

// Judges a port on its own, without the budget, which poeGranted applies afterwards. The port's
// general enabled flag plays no part, so switching off the link of a port does not cut its power.
// A cycleAt of 0 means that no power cycle was requested.
bool poeWants(const State& s, uint32_t port, int64_t now)
{
    const Port& p = s.ports[port];
    if (!p.poe.enabled || !p.peer.connected || p.peer.drawDeciWatts == 0) return false;
    if (p.poe.cycleAt && now >= p.poe.cycleAt && now < p.poe.cycleAt + kPoeOffSeconds) return false;
    // A user limit is stored in steps of 0.2 W and doubled to tenths of a watt: 35 gives 70, which
    // is 7.0 W. Otherwise the class of the device sets the limit. A draw equal to the limit is
    // still accepted.
    uint32_t limit = p.poe.thresholdType == THRESHOLD_USER ? p.poe.maxPower * 2 : classLimit(p.peer.pdClass);
    return p.peer.drawDeciWatts <= limit;
}

// Ports granted power within the budget: critical before high before low, lower
// port numbers first within a priority.
std::array<bool, kPoePorts> poeGranted(const State& s, int64_t now)
{
    std::array<int, kPoePorts> order{};
    for (int i = 0; i < kPoePorts; ++i)
        order[i] = i;
    // The sort must be stable: ports of equal priority keep the ascending order they were filled
    // in, which is what favours lower port numbers.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return s.ports[a].poe.priority > s.ports[b].poe.priority; });
    std::array<bool, kPoePorts> granted{};
    uint32_t used = 0;
    for (int port : order) {
        if (!poeWants(s, uint32_t(port), now)) continue;
        uint32_t draw = s.ports[port].peer.drawDeciWatts;
        // A port that does not fit is passed over, and later, smaller ones still get their chance.
        // Take a budget of 225 and the default devices, with index 1 high and the others equal
        // below it: 128 and 62 make 190, 41 would make 231 and is refused, and 30 fits at 220.
        if (used + draw > s.poeBudget) continue;
        used += draw;
        granted[port] = true;
    }
    return granted;
}

using Granted = std::array<bool, kPoePorts>;

// The grant is decided on the nominal draw, and the wobble is added afterwards, so it cannot
// switch ports on and off at the edge of the budget. Ports without PoE and ports without a grant
// deliver 0.
uint32_t deliveredDraw(const State& s, uint32_t port, int64_t now, const Granted& granted)
{
    if (port >= uint32_t(kPoePorts) || !granted[port]) return 0;
    // A real load wanders a little: +-0.1 W, changing every 5 seconds.
    int64_t wobble = ((now / 5) + port) % 3 - 1;
    // At time 100, index 0 gives (20 + 0) % 3 - 1 = 1 and a 62 draw reads 63, while index 1 gives
    // -1 and 128 reads 127. The sum is signed so that a small draw cannot wrap around below zero.
    int64_t draw = int64_t(s.ports[port].peer.drawDeciWatts) + wobble;
    return draw > 0 ? uint32_t(draw) : 0;
}

// Decides the link from settings, partner and power at this moment, without looking at the
// recorded lastLink. The grants are passed in so that a loop over the ports computes them once.
bool frontLinkUp(const State& s, uint32_t lport, int64_t now, const Granted& granted)
{
    const Port& p = s.ports[lport];
    if (!p.enabled || !p.peer.connected) return false;
    // A forced speed above what the partner can do gives no link, which relies on the speed codes
    // rising with the speed. The forced speed is ignored while negotiation is on.
    if (!p.speedAuto && (p.speed == SPEED_DISABLED || p.speed > p.peer.maxSpeed)) return false;
    if (p.peer.poweredByPoe) {
        if (deliveredDraw(s, lport, now, granted) == 0) return false;
        if (p.poe.cycleAt && now >= p.poe.cycleAt && now < p.poe.cycleAt + kPdBootSeconds) return false;
    }
    return true;
}

}  // namespace

// The grants of all PoE ports are worked out even for one port, because whether it gets power
// depends on what the ports ahead of it take from the budget.
uint32_t poePowerDeciWatts(const State& s, uint32_t port, int64_t now)
{
    return port < uint32_t(kPoePorts) ? deliveredDraw(s, port, now, poeGranted(s, now)) : 0;
}

// Adds up the delivered values including their wobble, so the total can differ slightly from the
// nominal sum that was held against the budget.
uint32_t poeTotalDeciWatts(const State& s, int64_t now)
{
    Granted granted = poeGranted(s, now);
    uint32_t total = 0;
    for (uint32_t p = 0; p < uint32_t(kPoePorts); ++p)
        total += deliveredDraw(s, p, now, granted);
    return total;
}

// ---- Link ---------------------------------------------------------------------------
bool linkUp(const State& s, uint32_t lport, int64_t now)
{
    Granted granted = poeGranted(s, now);
    if (isFront(lport)) return frontLinkUp(s, lport, now, granted);
    if (!isGroupPort(lport)) return false;
    const Group& g = s.groups[lport - kFirstGroupPort];
    // A group port has settings of its own: disabling it takes the group down even when its
    // members have link. Otherwise one member with link is enough.
    if (g.role == ROLE_NONE || !s.ports[lport].enabled) return false;
    for (uint32_t p = 0; p < uint32_t(kFrontPorts); ++p) {
        if (portSetHas(g.members.data(), p) && frontLinkUp(s, p, now, granted)) return true;
    }
    return false;
}

// The speed follows from settings and partner alone and is given even without link, so linkUp has
// to be asked separately. lport must be a valid logical port.
uint32_t negotiatedSpeed(const State& s, uint32_t lport)
{
    if (isGroupPort(lport)) {
        const Group& g = s.groups[lport - kFirstGroupPort];
        // The lowest-numbered member speaks for the whole group, whether or not it has link. The
        // call goes one level deep, since members are front ports. A group without members reports
        // 1 Gbps.
        for (uint32_t p = 0; p < uint32_t(kFrontPorts); ++p) {
            if (portSetHas(g.members.data(), p)) return negotiatedSpeed(s, p);
        }
        return SPEED_1G;
    }
    const Port& p = s.ports[lport];
    return p.speedAuto ? std::min(p.peer.maxSpeed, SPEED_1G) : p.speed;
}

// Unlike negotiatedSpeed, this does not look up group members: for a group port it reads the
// settings and partner stored under the group port itself.
bool negotiatedFull(const State& s, uint32_t lport)
{
    const Port& p = s.ports[lport];
    return p.duplexAuto ? p.peer.fullDuplex : p.duplex == DUPLEX_FULL;
}

// Turns the computed link into recorded history: lastLink, upSince and upSeconds, on which
// counterValue and macTable depend. A link that drops and returns between two calls leaves no
// trace. The result tells whether a port changed.
bool settleLinks(State& s, int64_t now)
{
    bool changed = false;
    Granted granted = poeGranted(s, now);
    for (uint32_t lport = 0; lport < uint32_t(kFrontPorts); ++lport) {
        Port& p = s.ports[lport];
        bool up = frontLinkUp(s, lport, now, granted);
        if (up == p.lastLink) continue;
        if (up) {
            p.upSince = now;
        } else {
            // Closes the period that just ended: up at 100 and down at 160 adds 60 seconds, which
            // counterValue keeps counting as traffic time. The lower bound of 0 covers a clock
            // that was set back in between.
            if (p.upSince) p.upSeconds += std::max<int64_t>(0, now - p.upSince);
            p.upSince = 0;
        }
        p.lastLink = up;
        // The log time includes the clock offset, while the stamps stored in the port stay on the
        // plain clock, so the two must not be compared directly.
        appendSystemLog(s, now + s.clockOffset, 5, "%LINK-5-UPDOWN",
                        "Port " + std::to_string(lport + 1) + (up ? " link up" : " link down"));
        changed = true;
    }
    return changed;
}

// Models a reboot: traffic counters, link time and learned addresses start again, while the
// configuration stays. Seeded base counters are dropped too, so counting restarts from 0.
void restartDevice(State& s)
{
    int64_t now = baseNow(s);
    s.bootTime = now;
    s.bootCount++;
    s.macFlushedAllAt = now;
    // Learning starts over from the boot; stamps from a clock that was later
    // (a test pinning the clock into the past) must not hold it back.
    for (auto& entry : s.vlans)
        entry.second.createdAt = std::min(entry.second.createdAt, now);
    for (auto& entry : s.macFlushedAt)
        entry.second = std::min(entry.second, now);
    for (uint32_t lport = 0; lport < uint32_t(kLogicalPorts); ++lport) {
        Port& p = s.ports[lport];
        p.vlanChangedAt = std::min(p.vlanChangedAt, now);
        p.counters.clear();
        p.upSeconds = 0;
        // Cleared before linkUp is asked below, or a power cycle still running on this port would
        // keep its link down after the restart.
        p.poe.cycleAt = 0;
        p.lastLink = linkUp(s, lport, now);
        p.upSince = p.lastLink ? now : 0;
    }
}

// Call this after changing a port's VLAN settings: learnPort then shows its addresses only after
// they have been learned anew. Numbers outside the logical ports are ignored.
void changeVlanConfig(State& s, uint32_t lport)
{
    if (lport < uint32_t(kLogicalPorts)) s.ports[lport].vlanChangedAt = baseNow(s);
}

// ---- VLANs ----------------------------------------------------------------------------
bool vlanExists(const State& s, uint32_t vid)
{
    return s.vlans.count(vid) != 0;
}

// Effective membership: a front port in a group counts as no member, because its group port stands
// for it. Use ownMembership for what is configured on the port itself.
uint32_t membershipCode(const State& s, uint32_t lport, uint32_t vid)
{
    if (lport >= uint32_t(kLogicalPorts)) return MEMBER_NONE;
    if (isFront(lport) && groupOf(s, lport) >= 0) return MEMBER_NONE;  // the group's port carries it
    return ownMembership(s, lport, vid);
}

// Membership from the port's own settings, regardless of any group. Settings may name a VLAN that
// does not exist; it counts as no membership until the VLAN is created.
uint32_t ownMembership(const State& s, uint32_t lport, uint32_t vid)
{
    if (lport >= uint32_t(kLogicalPorts) || !vlanExists(s, vid)) return MEMBER_NONE;
    const Port& p = s.ports[lport];
    switch (p.mode) {
        case MODE_ACCESS:
            return p.pvid == vid ? MEMBER_UNTAGGED : MEMBER_NONE;
        case MODE_TRUNK:
            // The binary search needs trunkAllowed in ascending order. The PVID has to be in the
            // list as well: with PVID 1 and 1, 10 allowed, VLAN 1 is untagged, 10 is tagged and 20
            // is none.
            if (!std::binary_search(p.trunkAllowed.begin(), p.trunkAllowed.end(), vid)) return MEMBER_NONE;
            return p.pvid == vid ? MEMBER_UNTAGGED : MEMBER_TAGGED;
        default: {
            auto it = p.custom.find(vid);
            return it == p.custom.end() ? MEMBER_NONE : it->second;
        }
    }
}

// Built on effective membership, so a group appears as its group port and its member ports are
// left out. An unknown VLAN gives an empty set.
PortSet vlanMembers(const State& s, uint32_t vid, bool untaggedOnly)
{
    PortSet set{};
    for (uint32_t p = 0; p < uint32_t(kLogicalPorts); ++p) {
        uint32_t code = membershipCode(s, p, vid);
        if (code == MEMBER_UNTAGGED || (code == MEMBER_TAGGED && !untaggedOnly)) portSetAdd(set.data(), p);
    }
    return set;
}

// ---- MAC table ---------------------------------------------------------------------------
namespace {

Mac peerMacAt(const Peer& peer, uint32_t lport, size_t index, uint32_t* vid)
{
    if (index < peer.macs.size()) {
        *vid = peer.macs[index].vid;
        return peer.macs[index].mac;
    }
    // Past the listed addresses, the rest are computed: the fourth byte is the port number and the
    // last two count up. On port index 16 with one listed address, index 257 gives n = 256 and
    // 02:00:00:11:01:00. VLANs are dealt out in turn, and 0 leaves the choice to the caller.
    size_t n = index - peer.macs.size();
    *vid = peer.generatedVlans.empty() ? 0 : peer.generatedVlans[n % peer.generatedVlans.size()];
    return Mac{0x02, 0x00, 0x00, uint8_t(lport + 1), uint8_t(n >> 8), uint8_t(n)};
}

// The static entries in use, gathered once per table: a table of thousands
// of learned addresses asks about each of them.
using Statics = std::vector<const StaticMac*>;

Statics usedStatics(const State& s)
{
    Statics out;
    for (int i = 0; i < STATIC_MAC_SLOTS; ++i) {
        if (s.staticUsed[i]) out.push_back(&s.staticMacs[i]);
    }
    return out;
}

// VLAN and address must both match: a static entry in one VLAN does not stop the same address from
// being learned in another.
bool heldStatic(const Statics& statics, const Mac& mac, uint32_t vid)
{
    for (const StaticMac* m : statics) {
        if (m->vid == vid && m->mac == mac) return true;
    }
    return false;
}

// A VLAN that was never flushed gives 0, which has no effect where learnPort takes the latest of
// several stamps.
int64_t flushedAt(const State& s, uint32_t vid)
{
    auto it = s.macFlushedAt.find(vid);
    return it == s.macFlushedAt.end() ? 0 : it->second;
}

// Addresses behind a port with link are learned one after another, at the
// switch's learning rate, from the moment the port, its VLAN setting and the
// VLAN were last (re)established.
void learnPort(const State& s, const Statics& statics, uint32_t lport, int64_t now, std::vector<MacRow>* rows)
{
    const Port& p = s.ports[lport];
    uint32_t carrier = carrierPort(s, lport);
    const Port& c = s.ports[carrier];
    // The latest of these events decides, since each of them empties what was learned before. The
    // link time comes from the member port itself, but a change to the VLAN settings of either the
    // member or its group port restarts learning.
    int64_t since = std::max({p.upSince, s.bootTime, s.macFlushedAllAt, p.vlanChangedAt, c.vlanChangedAt});
    size_t total = p.peer.macs.size() + p.peer.generatedMacs;
    for (size_t i = 0; i < total; ++i) {
        uint32_t vid = 0;
        Mac mac = peerMacAt(p.peer, lport, i, &vid);
        if (vid == 0) vid = c.pvid;
        // This test must come before s.vlans.at below: it yields MEMBER_NONE for a VLAN that does
        // not exist, and at() would throw on it.
        if (membershipCode(s, carrier, vid) == MEMBER_NONE || heldStatic(statics, mac, vid)) continue;
        int64_t start = std::max({since, flushedAt(s, vid), s.vlans.at(vid).createdAt});
        // With a rate of 100 per second and a start at 1000, addresses 0 to 99 appear at 1001 and
        // address 250 appears at 1003. Addresses skipped above still use up their place in the
        // sequence. A rate of 0 means no staggering.
        int64_t wait = s.macLearnPerSecond ? int64_t(i / s.macLearnPerSecond) : 0;
        if (now < start + 1 + wait) continue;
        MacRow row;
        portSetAdd(row.ports.data(), carrier);
        row.mac = mac;
        row.vid = vid;
        rows->push_back(row);
    }
}

}  // namespace

// Lists the switch's own address first, then static entries, then learned ones. The table is
// computed anew from the state on each call, and a flush just moves a time stamp that learnPort
// compares with.
std::vector<MacRow> macTable(const State& s, int64_t now)
{
    std::vector<MacRow> rows;
    MacRow own;
    own.mac = s.mac;
    own.vid = s.mgmtVlan;
    own.flags = 8;
    rows.push_back(own);
    for (int i = 0; i < STATIC_MAC_SLOTS; ++i) {
        // A static entry whose VLAN is gone stays stored but is not listed, and it shows up again
        // once the VLAN exists.
        if (!s.staticUsed[i] || !vlanExists(s, s.staticMacs[i].vid)) continue;
        rows.push_back(MacRow{s.staticMacs[i].ports, s.staticMacs[i].mac, s.staticMacs[i].vid, 8});
    }
    std::vector<MacRow> learned;
    Statics statics = usedStatics(s);
    for (uint32_t p = 0; p < uint32_t(kFrontPorts); ++p) {
        // Both conditions are needed. linkUp hides the addresses as soon as the link fails, and
        // lastLink waits until settleLinks has recorded a new link, because until then upSince is
        // 0 and the addresses would look long since learned.
        if (s.ports[p].lastLink && linkUp(s, p, now)) learnPort(s, statics, p, now, &learned);
    }
    // Sorting by VLAN, then address, makes the order independent of which port an address sits
    // behind.
    std::sort(learned.begin(), learned.end(), [](const MacRow& a, const MacRow& b) {
        return a.vid != b.vid ? a.vid < b.vid : a.mac < b.mac;
    });
    rows.insert(rows.end(), learned.begin(), learned.end());
    return rows;
}

// ---- Counters ---------------------------------------------------------------------------------
namespace {

// Traffic-derived part of a counter for this many bytes received and sent.
bool derivedCounter(const std::string& key, uint64_t rx, uint64_t tx, uint64_t* out)
{
    // One million bytes received become 2000 packets: 80 multicast, 40 broadcast and the remaining
    // 1880 unicast. Unicast is taken as the remainder so that the three kinds add up to the packet
    // count despite rounding down.
    uint64_t rxPk = rx / kAverageFrame, txPk = tx / kAverageFrame;
    uint64_t rxMc = rxPk * 4 / 100, rxBc = rxPk * 2 / 100, txMc = txPk * 3 / 100, txBc = txPk / 100;
    static const char* const errorKeys[] = {"rxPause",
                                            "txPause",
                                            "rxCrcErrors",
                                            "rxUndersize",
                                            "rxOversize",
                                            "rxFragments",
                                            "rxJabbers",
                                            "rxDropEvents",
                                            "rxAlignmentErrors",
                                            "rxOverrunDrops",
                                            "rxDiscards",
                                            "txDiscards",
                                            "txExcessiveCollisions",
                                            "txDelayExceededDiscards",
                                            "txLateCollisions",
                                            "txDeferred"};
    const std::pair<const char*, uint64_t> traffic[] = {
        {"rxOctets", rx},
        {"rxPackets", rxPk},
        {"rxUnicast", rxPk - rxMc - rxBc},
        {"rxMulticast", rxMc},
        {"rxBroadcast", rxBc},
        {"txOctets", tx},
        {"txPackets", txPk},
        {"txUnicast", txPk - txMc - txBc},
        {"txNonUnicast", txMc + txBc},
        {"txMulticast", txMc},
        {"txBroadcast", txBc},
        {"rx64", rxPk * 30 / 100},
        {"rx65to127", rxPk * 20 / 100},
        {"rx128to255", rxPk * 10 / 100},
        {"rx256to511", rxPk * 10 / 100},
        {"rx512to1023", rxPk * 10 / 100},
        {"rx1024to1518", rxPk - rxPk * 80 / 100},
    };
    for (const auto& [name, value] : traffic) {
        if (key == name) {
            *out = value;
            return true;
        }
    }
    // Error and pause counters are known names that stay at 0 here. They return true, so a caller
    // can tell them from an unknown name, which returns false and leaves the output untouched.
    for (const char* name : errorKeys) {
        if (key == name) {
            *out = 0;
            return true;
        }
    }
    return false;
}

}  // namespace

namespace {

// Uses the same split as the live counters, so the seeded packets and bytes of a port match each
// other. The values become the base that counterValue adds to.
void seedCounters(Port& port, uint64_t rxBytes, uint64_t txBytes)
{
    static const char* const traffic[] = {
        "rxOctets",  "rxPackets",  "rxUnicast",    "rxMulticast", "rxBroadcast", "txOctets",
        "txPackets", "txUnicast",  "txNonUnicast", "txMulticast", "txBroadcast", "rx64",
        "rx65to127", "rx128to255", "rx256to511",   "rx512to1023", "rx1024to1518"};
    for (const char* key : traffic) {
        uint64_t value = 0;
        if (derivedCounter(key, rxBytes, txBytes, &value)) port.counters[key] = value;
    }
}

}  // namespace

bool counterValue(const State& s, uint32_t lport, const std::string& key, int64_t now, uint64_t* out)
{
    if (isGroupPort(lport)) {
        uint64_t sum = 0;
        const Group& g = s.groups[lport - kFirstGroupPort];
        for (uint32_t p = 0; p < uint32_t(kFrontPorts); ++p) {
            uint64_t v = 0;
            if (!portSetHas(g.members.data(), p)) continue;
            // One failing member fails the whole sum, and the output is then left unwritten. A
            // group without members reports 0.
            if (!counterValue(s, p, key, now, &v)) return false;
            sum += v;
        }
        *out = sum;
        return true;
    }
    if (!isFront(lport)) return false;
    const Port& p = s.ports[lport];
    // Finished link periods plus the current one. Without the recorded link, or with upSince at 0,
    // the current period counts as nothing, so the counter stands still while the port is down.
    int64_t up = p.upSeconds + (p.lastLink && p.upSince ? std::max<int64_t>(0, now - p.upSince) : 0);
    uint64_t derived = 0;
    // An uplink up for 10 seconds at 6000000 bytes per second derives 60000000 received bytes, and
    // its seeded base of 5200000000000 is added below.
    if (!derivedCounter(key, p.peer.rxBytesPerSec * uint64_t(up), p.peer.txBytesPerSec * uint64_t(up),
                        &derived))
        return false;
    auto base = p.counters.find(key);
    *out = derived + (base == p.counters.end() ? 0 : base->second);
    return true;
}

// ---- Text forms ---------------------------------------------------------------------------------
// Written by hand: dxGetAbout and every status pass ask for it, and snprintf
// cost more than the rest of the call.
std::string ipText(uint32_t ip)
{
    char text[16];
    char* p = text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        p = std::to_chars(p, text + sizeof text, (ip >> shift) & 255).ptr;
        if (shift) *p++ = '.';
    }
    return std::string(text, size_t(p - text));
}

// Exactly four decimal parts of one to three digits, each 0-255; nothing else.
bool parseIp(const char* text, uint32_t* ip)
{
    if (!text) return false;
    uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *text++ != '.') return false;
        int digits = 0;
        uint32_t n = 0;
        // Reads up to four digits so that a fourth one is seen and rejected below. The bound also
        // keeps n from overflowing on a long run of digits. Leading zeros are decimal: 010 is 10.
        while (*text >= '0' && *text <= '9' && digits < 4) {
            n = n * 10 + uint32_t(*text++ - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || n > 255) return false;
        value = value << 8 | n;
    }
    if (*text != '\0') return false;
    *ip = value;
    return true;
}

std::string macText(const Mac& mac)
{
    // Six pairs and five colons make 17 characters, plus the terminator.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

// Takes six pairs of hex digits in either case, separated by colons or hyphens. The length check
// comes first, so the fixed positions below stay inside the text. The output is written only when
// the whole text is valid.
bool parseMac(const char* text, Mac* mac)
{
    if (!text || std::strlen(text) != 17) return false;
    Mac out{};
    for (int i = 0; i < 6; ++i) {
        const char* part = text + i * 3;
        if (i < 5 && part[2] != ':' && part[2] != '-') return false;
        unsigned value = 0;
        for (int k = 0; k < 2; ++k) {
            char c = part[k];
            // 16 marks a character that is no hex digit, one above the highest valid value.
            unsigned d = c >= '0' && c <= '9'   ? unsigned(c - '0')
                         : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                         : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                                : 16u;
            if (d > 15) return false;
            value = value * 16 + d;
        }
        out[i] = uint8_t(value);
    }
    *mac = out;
    return true;
}

}  // namespace sim

namespace sim {

namespace {

const char* speedName(uint32_t code)
{
    switch (code) {
        case SPEED_10M:
            return "10Mbps";
        case SPEED_100M:
            return "100Mbps";
        case SPEED_1G:
            return "1Gbps";
        default:
            return "a fixed speed";
    }
}

// Whether the port passes the VLAN the way the partner sends it.
bool carriesVlan(const Port& p, uint32_t vid, bool tagged)
{
    if (tagged) {
        if (p.mode == MODE_TRUNK)
            return std::find(p.trunkAllowed.begin(), p.trunkAllowed.end(), vid) != p.trunkAllowed.end();
        if (p.mode == MODE_CUSTOM) return p.custom.count(vid) && p.custom.at(vid) == MEMBER_TAGGED;
        // An access port has no tagged VLANs, so a partner that sends tagged frames does not get
        // through.
        return false;
    }
    if (p.mode == MODE_ACCESS || p.mode == MODE_TRUNK) return p.pvid == vid;
    if (p.mode == MODE_CUSTOM) return p.custom.count(vid) && p.custom.at(vid) == MEMBER_UNTAGGED;
    return false;
}

}  // namespace

// Returns the first reason found, or an empty text when the settings fit the site. The order runs
// from the outage through the port, group and VLAN to the addresses, so a fault lower down is
// named before those that build on it.
std::string siteCutOffReason(const State& s)
{
    // Runs after every platform call: nothing is allocated while the site
    // fits.
    const Site& site = s.site;
    if (!site.outage.empty()) return "the site cannot reach the cloud: " + site.outage;
    // Site ports count from 1. An uplink of 0 wraps to the largest value here and is caught by the
    // isFront check below.
    const uint32_t uplink = site.uplink - 1;
    if (!isFront(uplink)) return "the site names no front port as its uplink";
    // A lambda, so that the text is built only when a reason is returned.
    const auto port = [&site] { return "the uplink port " + std::to_string(site.uplink); };
    const Port& up = s.ports[uplink];
    if (!up.enabled) return port() + " is disabled";
    if (up.speedAuto == 0 && !site.forcedSpeed)
        return port() + " is forced to " + speedName(up.speed) + "; its partner only negotiates";
    const int group = groupOf(s, uplink);
    if (group >= 0 && !site.aggregation)
        return port() + " is in link-aggregation group " + std::to_string(group + 1) +
               ", which its partner is not configured for";
    if (group < 0 && site.aggregation)
        return port() + " is in no link-aggregation group; its partner expects one";
    if (s.mgmtVlan != site.vlan)
        return "the management VLAN " + std::to_string(s.mgmtVlan) + " is not VLAN " +
               std::to_string(site.vlan) + ", in which the uplink's partner carries it";
    // For a grouped uplink, the VLAN settings of the group port decide, not those of the member.
    if (!carriesVlan(s.ports[carrierPort(s, uplink)], s.mgmtVlan, site.tagged))
        return port() + " does not carry the management VLAN " + std::to_string(s.mgmtVlan) +
               (site.tagged ? " tagged" : " untagged") + ", as its partner sends it";
    // With DHCP on, the stored static address and gateway are not in use, so the checks below are
    // skipped.
    if (s.dhcp) {
        if (!site.dhcpServer) return "DHCP is on and no DHCP server answers on the site";
        return "";
    }
    if (site.mask != 0 && ((s.ip & site.mask) != site.network || s.mask != site.mask))
        return "the address " + ipText(s.ip) + "/" + ipText(s.mask) + " is not in the site's network " +
               ipText(site.network) + "/" + ipText(site.mask);
    if (site.router != 0 && s.gateway != site.router)
        return "the gateway " + ipText(s.gateway) + " is not the site's router " + ipText(site.router);
    return "";
}

}  // namespace sim
