// sim/state.json: the whole switch state as JSON (schema in docs/simulator.md).
// Reading overlays the file on the default switch, so a scripted file may leave
// out whatever it does not care about; a member of the wrong type is ignored.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include "sim/sim.h"

namespace sim {
namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// ---- Writing ----------------------------------------------------------------------
cJSON* addObject(cJSON* parent, const char* key)
{
    return cJSON_AddObjectToObject(parent, key);
}
void addNum(cJSON* o, const char* key, double v)
{
    cJSON_AddNumberToObject(o, key, v);
}
void addStr(cJSON* o, const char* key, const std::string& v)
{
    cJSON_AddStringToObject(o, key, v.c_str());
}
void addBool(cJSON* o, const char* key, bool v)
{
    cJSON_AddBoolToObject(o, key, v);
}
void addIp(cJSON* o, const char* key, uint32_t ip)
{
    addStr(o, key, ipText(ip));
}

std::string hexText(const uint8_t* bytes, size_t n)
{
    std::string out;
    char buf[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        out += buf;
    }
    return out;
}

cJSON* portNumbers(const PortSet& set)
{
    cJSON* a = cJSON_CreateArray();
    for (uint32_t p = 0; p < uint32_t(kLogicalPorts); ++p) {
        if (portSetHas(set.data(), p)) cJSON_AddItemToArray(a, cJSON_CreateNumber(p + 1));
    }
    return a;
}

// ---- Members of the PoE, MAC table and LLDP model ----
void writeGeneratedVlans(cJSON* o, const Peer& peer)
{
    cJSON* vlans = cJSON_AddArrayToObject(o, "generatedVlans");
    for (uint32_t vid : peer.generatedVlans)
        cJSON_AddItemToArray(vlans, cJSON_CreateNumber(vid));
}

void writeLearning(cJSON* root, const State& s)
{
    addNum(addObject(root, "macLearning"), "perSecond", s.macLearnPerSecond);
}

void writePeer(cJSON* o, const Peer& peer)
{
    addBool(o, "connected", peer.connected);
    addNum(o, "maxSpeed", peer.maxSpeed);
    addBool(o, "fullDuplex", peer.fullDuplex);
    addBool(o, "poweredByPoe", peer.poweredByPoe);
    addNum(o, "pdClass", peer.pdClass);
    addNum(o, "drawDeciWatts", peer.drawDeciWatts);
    addNum(o, "rxBytesPerSec", double(peer.rxBytesPerSec));
    addNum(o, "txBytesPerSec", double(peer.txBytesPerSec));
    cJSON* macs = cJSON_AddArrayToObject(o, "macs");
    for (const PeerMac& m : peer.macs) {
        cJSON* item = cJSON_CreateObject();
        addStr(item, "mac", macText(m.mac));
        addNum(item, "vlan", m.vid);
        cJSON_AddItemToArray(macs, item);
    }
    addNum(o, "generatedMacs", peer.generatedMacs);
    writeGeneratedVlans(o, peer);
}

void writeNeighbour(cJSON* a, const LldpNeighbour& n)
{
    cJSON* o = cJSON_CreateObject();
    addNum(o, "chassisSubtype", n.chassisSubtype);
    addStr(o, "chassisId", n.chassisId);
    addNum(o, "portSubtype", n.portSubtype);
    addStr(o, "portId", n.portId);
    addStr(o, "sysName", n.sysName);
    addStr(o, "sysDesc", n.sysDesc);
    addStr(o, "capabilities", n.capabilities);
    addNum(o, "mgmtSubtype", n.mgmtSubtype);
    addIp(o, "mgmtIp", n.mgmtIp);
    addStr(o, "mgmtAddress", n.mgmtAddress);
    cJSON_AddItemToArray(a, o);
}

cJSON* writePort(const State& s, uint32_t lport)
{
    const Port& p = s.ports[lport];
    cJSON* o = cJSON_CreateObject();
    addNum(o, "port", lport + 1);
    addStr(o, "description", p.description);
    addBool(o, "enabled", p.enabled);
    addBool(o, "speedAuto", p.speedAuto != 0);
    addNum(o, "speed", p.speed);
    addBool(o, "duplexAuto", p.duplexAuto != 0);
    addNum(o, "duplex", p.duplex);
    addNum(o, "vlanMode", p.mode);
    addNum(o, "pvid", p.pvid);
    cJSON* allowed = cJSON_AddArrayToObject(o, "trunkAllowed");
    for (uint32_t v : p.trunkAllowed)
        cJSON_AddItemToArray(allowed, cJSON_CreateNumber(v));
    cJSON* custom = addObject(o, "custom");
    for (const auto& [vid, code] : p.custom)
        addNum(custom, std::to_string(vid).c_str(), code);
    addNum(o, "vlanChangedAt", double(p.vlanChangedAt));
    if (isFront(lport)) {
        writePeer(addObject(o, "peer"), p.peer);
        cJSON* link = addObject(o, "link");
        addBool(link, "last", p.lastLink);
        addNum(link, "upSince", double(p.upSince));
        addNum(link, "upSeconds", double(p.upSeconds));
        cJSON* lldp = cJSON_AddArrayToObject(o, "lldp");
        for (const LldpNeighbour& n : p.lldp)
            writeNeighbour(lldp, n);
    }
    if (lport < uint32_t(kPoePorts)) {
        cJSON* poe = addObject(o, "poe");
        addBool(poe, "enabled", p.poe.enabled);
        addNum(poe, "thresholdType", p.poe.thresholdType);
        addNum(poe, "classification", p.poe.classification);
        addNum(poe, "maxPower", p.poe.maxPower);
        addNum(poe, "priority", p.poe.priority);
        addNum(poe, "cycleAt", double(p.poe.cycleAt));
    }
    cJSON* counters = addObject(o, "counters");
    for (const auto& [key, value] : p.counters)
        addNum(counters, key.c_str(), double(value));
    return o;
}

void writeSwitching(cJSON* root, const State& s)
{
    addNum(root, "defaultVlan", s.defaultVlan);
    cJSON* vlans = cJSON_AddArrayToObject(root, "vlans");
    for (const auto& [vid, vlan] : s.vlans) {
        cJSON* o = cJSON_CreateObject();
        addNum(o, "id", vid);
        addStr(o, "name", vlan.name);
        addNum(o, "createdAt", double(vlan.createdAt));
        cJSON_AddItemToArray(vlans, o);
    }
    cJSON* groups = cJSON_AddArrayToObject(root, "groups");
    for (int g = 0; g < TRUNK_GROUP_NUM; ++g) {
        cJSON* o = cJSON_CreateObject();
        addNum(o, "group", g + 1);
        addNum(o, "role", s.groups[g].role);
        cJSON_AddItemToObject(o, "members", portNumbers(s.groups[g].members));
        cJSON_AddItemToArray(groups, o);
    }
    cJSON* statics = cJSON_AddArrayToObject(root, "staticMacs");
    for (int i = 0; i < STATIC_MAC_SLOTS; ++i) {
        if (!s.staticUsed[i]) continue;
        cJSON* o = cJSON_CreateObject();
        addNum(o, "slot", i);
        addStr(o, "mac", macText(s.staticMacs[i].mac));
        addNum(o, "vlan", s.staticMacs[i].vid);
        cJSON_AddItemToObject(o, "ports", portNumbers(s.staticMacs[i].ports));
        cJSON_AddItemToArray(statics, o);
    }
    cJSON* flush = addObject(root, "macFlush");
    addNum(flush, "all", double(s.macFlushedAllAt));
    cJSON* perVlan = addObject(flush, "vlans");
    for (const auto& [vid, at] : s.macFlushedAt)
        addNum(perVlan, std::to_string(vid).c_str(), double(at));
    cJSON* ports = cJSON_AddArrayToObject(root, "ports");
    for (uint32_t p = 0; p < uint32_t(kLogicalPorts); ++p)
        cJSON_AddItemToArray(ports, writePort(s, p));
}

void writeDevice(cJSON* root, const State& s)
{
    cJSON* clock = addObject(root, "clock");
    addNum(clock, "offset", double(s.clockOffset));
    addNum(clock, "pinned", double(s.clockPinned));
    addNum(clock, "bootTime", double(s.bootTime));
    addNum(clock, "bootCount", s.bootCount);
    cJSON* cloud = addObject(root, "cloud");
    addStr(cloud, "url", s.cloudUrl);
    addNum(cloud, "port", s.cloudPort);
    addNum(cloud, "frequency", s.cloudFrequency);
    addStr(cloud, "reserved", hexText(s.cloudReserved.data(), s.cloudReserved.size()));
    cJSON* id = addObject(root, "identity");
    addBool(id, "beta", s.beta);
    addStr(id, "platform", s.platformName);
    addStr(id, "mac", macText(s.mac));
    cJSON* info = addObject(id, "sysinfo");
    for (const auto& [key, value] : s.sysinfo)
        addStr(info, key.c_str(), value);
    cJSON* net = addObject(root, "network");
    addStr(net, "systemName", s.systemName);
    addIp(net, "ip", s.ip);
    addIp(net, "mask", s.mask);
    addIp(net, "gateway", s.gateway);
    addIp(net, "dns1", s.dns1);
    addIp(net, "dns2", s.dns2);
    addBool(net, "dhcp", s.dhcp);
    addNum(net, "mgmtVlan", s.mgmtVlan);
    cJSON* lease = addObject(net, "lease");
    addIp(lease, "ip", s.leaseIp);
    addIp(lease, "mask", s.leaseMask);
    addIp(lease, "gateway", s.leaseGateway);
    addIp(lease, "dns1", s.leaseDns1);
    addIp(lease, "dns2", s.leaseDns2);
    cJSON* sec = addObject(root, "security");
    addStr(sec, "passwordKey", s.passwordKey);
    cJSON* users = cJSON_AddArrayToObject(sec, "users");
    for (size_t i = 0; i < s.users.size(); ++i) {
        if (s.users[i].name.empty()) continue;
        cJSON* o = cJSON_CreateObject();
        addNum(o, "index", double(i));
        addStr(o, "name", s.users[i].name);
        addStr(o, "crypt", s.users[i].crypt);
        addNum(o, "privilege", s.users[i].privilege);
        addNum(o, "kind", s.users[i].kind);
        cJSON_AddItemToArray(users, o);
    }
    cJSON* time = addObject(root, "time");
    addNum(time, "offsetMinutes", s.tzOffset);
    addNum(time, "zoneIndex", s.tzIndex);
    addBool(time, "dls", s.dlsEnabled);
    addNum(time, "dlsShift", s.dlsShift);
    cJSON* poe = addObject(root, "poe");
    addNum(poe, "budgetDeciWatts", s.poeBudget);
    addNum(poe, "guardBandDeciWatts", s.poeGuardBand);
    cJSON* board = addObject(root, "board");
    addNum(board, "temperature", s.temperature);
    cJSON* fw = addObject(root, "firmware");
    addNum(fw, "current", s.currentPartition);
    addNum(fw, "tftpPort", s.tftpPort);
    addStr(fw, "trustedKey", s.trustedKey);
    cJSON* parts = cJSON_AddArrayToObject(fw, "partitions");
    for (const Partition& part : s.partitions) {
        cJSON* o = cJSON_CreateObject();
        addStr(o, "version", part.version);
        addNum(o, "size", double(part.size));
        addStr(o, "sha256", part.sha256);
        addNum(o, "crc32", part.crc32);
        addNum(o, "writtenAt", double(part.writtenAt));
        cJSON_AddItemToArray(parts, o);
    }
}

// ---- Reading --------------------------------------------------------------------------
const cJSON* member(const cJSON* o, const char* key)
{
    return o ? cJSON_GetObjectItemCaseSensitive(o, key) : nullptr;
}

// Takes a number only when it fits the field: a scripted -1 for an unsigned
// field is ignored rather than converted.
template <typename T>
void getNum(const cJSON* o, const char* key, T* out)
{
    const cJSON* v = member(o, key);
    if (!cJSON_IsNumber(v)) return;
    double d = v->valuedouble;
    if (d > double(std::numeric_limits<T>::min()) - 1.0 && d < double(std::numeric_limits<T>::max()) + 1.0)
        *out = static_cast<T>(d);
}

void getBool(const cJSON* o, const char* key, bool* out)
{
    const cJSON* v = member(o, key);
    if (cJSON_IsBool(v)) *out = cJSON_IsTrue(v);
}

void getFlag(const cJSON* o, const char* key, uint32_t* out)
{
    const cJSON* v = member(o, key);
    if (cJSON_IsBool(v)) *out = cJSON_IsTrue(v) ? 1 : 0;
}

void getStr(const cJSON* o, const char* key, std::string* out)
{
    const cJSON* v = member(o, key);
    if (cJSON_IsString(v)) *out = v->valuestring;
}

void getIp(const cJSON* o, const char* key, uint32_t* out)
{
    const cJSON* v = member(o, key);
    uint32_t ip = 0;
    if (cJSON_IsString(v) && parseIp(v->valuestring, &ip)) *out = ip;
}

void getMac(const cJSON* o, const char* key, Mac* out)
{
    const cJSON* v = member(o, key);
    Mac mac{};
    if (cJSON_IsString(v) && parseMac(v->valuestring, &mac)) *out = mac;
}

void getPortSet(const cJSON* o, const char* key, PortSet* out)
{
    const cJSON* a = member(o, key);
    if (!cJSON_IsArray(a)) return;
    PortSet set{};
    const cJSON* item;
    cJSON_ArrayForEach(item, a)
    {
        if (cJSON_IsNumber(item) && item->valueint >= 1 && item->valueint <= kLogicalPorts)
            portSetAdd(set.data(), uint32_t(item->valueint - 1));
    }
    *out = set;
}

void readHex(const cJSON* o, const char* key, uint8_t* bytes, size_t n)
{
    std::string text;
    getStr(o, key, &text);
    if (text.size() != n * 2) return;
    for (size_t i = 0; i < n; ++i)
        bytes[i] = uint8_t(std::strtoul(text.substr(i * 2, 2).c_str(), nullptr, 16));
}

// ---- Members of the PoE, MAC table and LLDP model ----
void readGeneratedVlans(const cJSON* a, Peer* peer)
{
    if (!cJSON_IsArray(a)) return;
    peer->generatedVlans.clear();
    const cJSON* item;
    cJSON_ArrayForEach(item, a)
    {
        if (cJSON_IsNumber(item) && item->valueint >= 1 && item->valueint <= int(kMaxVid))
            peer->generatedVlans.push_back(uint32_t(item->valueint));
    }
}

void readLearning(const cJSON* root, State* s)
{
    getNum(member(root, "macLearning"), "perSecond", &s->macLearnPerSecond);
}

void readPeer(const cJSON* o, Peer* peer)
{
    if (!o) return;
    getBool(o, "connected", &peer->connected);
    getNum(o, "maxSpeed", &peer->maxSpeed);
    peer->maxSpeed = std::min(peer->maxSpeed, SPEED_1G);
    getBool(o, "fullDuplex", &peer->fullDuplex);
    getBool(o, "poweredByPoe", &peer->poweredByPoe);
    getNum(o, "pdClass", &peer->pdClass);
    getNum(o, "drawDeciWatts", &peer->drawDeciWatts);
    getNum(o, "rxBytesPerSec", &peer->rxBytesPerSec);
    getNum(o, "txBytesPerSec", &peer->txBytesPerSec);
    getNum(o, "generatedMacs", &peer->generatedMacs);
    peer->generatedMacs = std::min<uint32_t>(peer->generatedMacs, 65536);
    readGeneratedVlans(member(o, "generatedVlans"), peer);
    const cJSON* macs = member(o, "macs");
    if (!cJSON_IsArray(macs)) return;
    peer->macs.clear();
    const cJSON* item;
    cJSON_ArrayForEach(item, macs)
    {
        PeerMac m;
        Mac parsed{};
        const cJSON* text = member(item, "mac");
        if (!cJSON_IsString(text) || !parseMac(text->valuestring, &parsed)) continue;
        m.mac = parsed;
        getNum(item, "vlan", &m.vid);
        if (m.vid > kMaxVid) m.vid = 0;
        peer->macs.push_back(m);
    }
}

void readNeighbours(const cJSON* a, std::vector<LldpNeighbour>* out)
{
    if (!cJSON_IsArray(a)) return;
    out->clear();
    const cJSON* item;
    cJSON_ArrayForEach(item, a)
    {
        if (out->size() >= size_t(LLDP_NEIGHBOURS_PER_PORT)) break;
        LldpNeighbour n;
        getNum(item, "chassisSubtype", &n.chassisSubtype);
        getStr(item, "chassisId", &n.chassisId);
        getNum(item, "portSubtype", &n.portSubtype);
        getStr(item, "portId", &n.portId);
        getStr(item, "sysName", &n.sysName);
        getStr(item, "sysDesc", &n.sysDesc);
        getStr(item, "capabilities", &n.capabilities);
        getNum(item, "mgmtSubtype", &n.mgmtSubtype);
        getIp(item, "mgmtIp", &n.mgmtIp);
        getStr(item, "mgmtAddress", &n.mgmtAddress);
        out->push_back(n);
    }
}

void readVlanPart(const cJSON* o, Port* p)
{
    getNum(o, "vlanMode", &p->mode);
    if (p->mode > MODE_TRUNK) p->mode = MODE_ACCESS;
    getNum(o, "pvid", &p->pvid);
    const cJSON* allowed = member(o, "trunkAllowed");
    if (cJSON_IsArray(allowed)) {
        p->trunkAllowed.clear();
        const cJSON* item;
        cJSON_ArrayForEach(item, allowed)
        {
            if (cJSON_IsNumber(item) && item->valueint >= 1 && item->valueint <= int(kMaxVid))
                p->trunkAllowed.push_back(uint32_t(item->valueint));
        }
        std::sort(p->trunkAllowed.begin(), p->trunkAllowed.end());
        p->trunkAllowed.erase(std::unique(p->trunkAllowed.begin(), p->trunkAllowed.end()),
                              p->trunkAllowed.end());
    }
    const cJSON* custom = member(o, "custom");
    if (cJSON_IsObject(custom)) {
        p->custom.clear();
        for (const cJSON* c = custom->child; c; c = c->next) {
            unsigned long vid = std::strtoul(c->string, nullptr, 10);
            if (cJSON_IsNumber(c) && vid >= 1 && vid <= kMaxVid &&
                (c->valueint == int(MEMBER_TAGGED) || c->valueint == int(MEMBER_UNTAGGED)))
                p->custom[uint32_t(vid)] = uint32_t(c->valueint);
        }
    }
    getNum(o, "vlanChangedAt", &p->vlanChangedAt);
}

// Returns false when the port's link bookkeeping was not in the file.
bool readPort(const cJSON* o, uint32_t lport, Port* p)
{
    getStr(o, "description", &p->description);
    getBool(o, "enabled", &p->enabled);
    getFlag(o, "speedAuto", &p->speedAuto);
    getNum(o, "speed", &p->speed);
    getFlag(o, "duplexAuto", &p->duplexAuto);
    getNum(o, "duplex", &p->duplex);
    readVlanPart(o, p);
    readPeer(member(o, "peer"), &p->peer);
    readNeighbours(member(o, "lldp"), &p->lldp);
    if (lport < uint32_t(kPoePorts)) {
        const cJSON* poe = member(o, "poe");
        getBool(poe, "enabled", &p->poe.enabled);
        getNum(poe, "thresholdType", &p->poe.thresholdType);
        getNum(poe, "classification", &p->poe.classification);
        getNum(poe, "maxPower", &p->poe.maxPower);
        getNum(poe, "priority", &p->poe.priority);
        getNum(poe, "cycleAt", &p->poe.cycleAt);
    }
    const cJSON* counters = member(o, "counters");
    if (cJSON_IsObject(counters)) {
        p->counters.clear();
        for (const cJSON* c = counters->child; c; c = c->next) {
            if (cJSON_IsNumber(c) && c->valuedouble >= 0 && c->valuedouble < 1.8e19)
                p->counters[c->string] = uint64_t(c->valuedouble);
        }
    }
    const cJSON* link = member(o, "link");
    if (!cJSON_IsObject(link) || !cJSON_IsBool(member(link, "last"))) return false;
    getBool(link, "last", &p->lastLink);
    getNum(link, "upSince", &p->upSince);
    getNum(link, "upSeconds", &p->upSeconds);
    return true;
}

void readPorts(const cJSON* root, State* s)
{
    const cJSON* ports = member(root, "ports");
    std::array<bool, kLogicalPorts> known{};
    const cJSON* item;
    cJSON_ArrayForEach(item, ports)
    {
        int number = 0;
        getNum(item, "port", &number);
        if (number < 1 || number > kLogicalPorts) continue;
        known[number - 1] = readPort(item, uint32_t(number - 1), &s->ports[number - 1]);
    }
    // A port whose link was never reported starts from its present link, silently.
    int64_t now = baseNow(*s);
    for (uint32_t p = 0; p < uint32_t(kFrontPorts); ++p) {
        if (known[p]) continue;
        s->ports[p].lastLink = linkUp(*s, p, now);
        s->ports[p].upSince = s->ports[p].lastLink ? now : 0;
    }
}

void readSwitching(const cJSON* root, State* s)
{
    getNum(root, "defaultVlan", &s->defaultVlan);
    const cJSON* vlans = member(root, "vlans");
    const cJSON* item;
    if (cJSON_IsArray(vlans)) {
        s->vlans.clear();
        cJSON_ArrayForEach(item, vlans)
        {
            uint32_t vid = 0;
            Vlan v;
            getNum(item, "id", &vid);
            getStr(item, "name", &v.name);
            getNum(item, "createdAt", &v.createdAt);
            if (vid >= 1 && vid <= kMaxVid && s->vlans.size() < size_t(kMaxVlans)) s->vlans[vid] = v;
        }
    }
    if (!vlanExists(*s, s->defaultVlan)) s->vlans[s->defaultVlan] = Vlan{"default", 0};
    cJSON_ArrayForEach(item, member(root, "groups"))
    {
        int g = 0;
        getNum(item, "group", &g);
        if (g < 1 || g > TRUNK_GROUP_NUM) continue;
        getNum(item, "role", &s->groups[g - 1].role);
        getPortSet(item, "members", &s->groups[g - 1].members);
    }
    const cJSON* statics = member(root, "staticMacs");
    if (cJSON_IsArray(statics)) {
        s->staticUsed.fill(false);
        cJSON_ArrayForEach(item, statics)
        {
            int slot = -1;
            getNum(item, "slot", &slot);
            if (slot < 0 || slot >= STATIC_MAC_SLOTS) continue;
            StaticMac m;
            getMac(item, "mac", &m.mac);
            getNum(item, "vlan", &m.vid);
            getPortSet(item, "ports", &m.ports);
            s->staticMacs[slot] = m;
            s->staticUsed[slot] = true;
        }
    }
    const cJSON* flush = member(root, "macFlush");
    getNum(flush, "all", &s->macFlushedAllAt);
    const cJSON* perVlan = member(flush, "vlans");
    if (cJSON_IsObject(perVlan)) {
        for (const cJSON* c = perVlan->child; c; c = c->next) {
            int64_t at = 0;
            getNum(perVlan, c->string, &at);
            s->macFlushedAt[uint32_t(std::strtoul(c->string, nullptr, 10))] = at;
        }
    }
}

void readDevice(const cJSON* root, State* s)
{
    const cJSON* clock = member(root, "clock");
    getNum(clock, "offset", &s->clockOffset);
    getNum(clock, "pinned", &s->clockPinned);
    getNum(clock, "bootTime", &s->bootTime);
    getNum(clock, "bootCount", &s->bootCount);
    const cJSON* cloud = member(root, "cloud");
    getStr(cloud, "url", &s->cloudUrl);
    getNum(cloud, "port", &s->cloudPort);
    getNum(cloud, "frequency", &s->cloudFrequency);
    readHex(cloud, "reserved", s->cloudReserved.data(), s->cloudReserved.size());
    const cJSON* id = member(root, "identity");
    getBool(id, "beta", &s->beta);
    getStr(id, "platform", &s->platformName);
    getMac(id, "mac", &s->mac);
    const cJSON* info = member(id, "sysinfo");
    if (cJSON_IsObject(info)) {
        s->sysinfo.clear();
        for (const cJSON* c = info->child; c; c = c->next) {
            if (cJSON_IsString(c)) s->sysinfo[c->string] = c->valuestring;
        }
    }
    const cJSON* net = member(root, "network");
    getStr(net, "systemName", &s->systemName);
    getIp(net, "ip", &s->ip);
    getIp(net, "mask", &s->mask);
    getIp(net, "gateway", &s->gateway);
    getIp(net, "dns1", &s->dns1);
    getIp(net, "dns2", &s->dns2);
    getBool(net, "dhcp", &s->dhcp);
    getNum(net, "mgmtVlan", &s->mgmtVlan);
    const cJSON* lease = member(net, "lease");
    getIp(lease, "ip", &s->leaseIp);
    getIp(lease, "mask", &s->leaseMask);
    getIp(lease, "gateway", &s->leaseGateway);
    getIp(lease, "dns1", &s->leaseDns1);
    getIp(lease, "dns2", &s->leaseDns2);
    const cJSON* sec = member(root, "security");
    getStr(sec, "passwordKey", &s->passwordKey);
    getStr(sec, "newAdminPassword", &s->pendingPassword);
    const cJSON* users = member(sec, "users");
    if (cJSON_IsArray(users)) {
        s->users.fill(User{});
        const cJSON* item;
        cJSON_ArrayForEach(item, users)
        {
            int index = -1;
            getNum(item, "index", &index);
            if (index < 0 || index >= int(s->users.size())) continue;
            User& u = s->users[index];
            getStr(item, "name", &u.name);
            getStr(item, "crypt", &u.crypt);
            getNum(item, "privilege", &u.privilege);
            getNum(item, "kind", &u.kind);
        }
    }
    const cJSON* time = member(root, "time");
    getNum(time, "offsetMinutes", &s->tzOffset);
    getNum(time, "zoneIndex", &s->tzIndex);
    getBool(time, "dls", &s->dlsEnabled);
    getNum(time, "dlsShift", &s->dlsShift);
    getNum(member(root, "poe"), "budgetDeciWatts", &s->poeBudget);
    getNum(member(root, "poe"), "guardBandDeciWatts", &s->poeGuardBand);
    getNum(member(root, "board"), "temperature", &s->temperature);
    const cJSON* fw = member(root, "firmware");
    getNum(fw, "current", &s->currentPartition);
    s->currentPartition &= 1;
    getNum(fw, "tftpPort", &s->tftpPort);
    getStr(fw, "trustedKey", &s->trustedKey);
    const cJSON* parts = member(fw, "partitions");
    for (int i = 0; i < 2 && cJSON_IsArray(parts); ++i) {
        const cJSON* o = cJSON_GetArrayItem(parts, i);
        getStr(o, "version", &s->partitions[i].version);
        getNum(o, "size", &s->partitions[i].size);
        getStr(o, "sha256", &s->partitions[i].sha256);
        getNum(o, "crc32", &s->partitions[i].crc32);
        getNum(o, "writtenAt", &s->partitions[i].writtenAt);
    }
}

}  // namespace

std::string stateToJson(const State& s)
{
    Json root(cJSON_CreateObject(), cJSON_Delete);
    addNum(root.get(), "format", 1);
    writeDevice(root.get(), s);
    writeSwitching(root.get(), s);
    writeLearning(root.get(), s);
    char* text = cJSON_Print(root.get());
    std::string out = text ? text : "{}";
    cJSON_free(text);
    return out + "\n";
}

bool stateFromJson(const std::string& text, State* s, std::string* error)
{
    Json root(cJSON_Parse(text.c_str()), cJSON_Delete);
    if (!cJSON_IsObject(root.get())) {
        *error = "not a JSON object";
        return false;
    }
    readDevice(root.get(), s);
    readSwitching(root.get(), s);
    readPorts(root.get(), s);
    readLearning(root.get(), s);
    return true;
}

}  // namespace sim
