// sim/state.json: the whole switch state as JSON (schema in docs/simulator.md).
// Reading overlays the file on the default switch, so a scripted file may leave
// out whatever it does not care about; a member of the wrong type is ignored.
//
// Every field is one row of a table (enclosing object, key, member, kind) that
// both the writer and the reader walk, so that no field can be written and not
// read. Lists and maps are rows too, with the pair of functions that write and
// read them. The rows' order is the order of the members in the file.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

#include "sim/sim.h"

namespace sim {
namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// ---- The table -------------------------------------------------------------------
// How a uint32_t member appears in the file; every other type has one form.
enum class Kind {
    Plain,  // numbers, booleans, texts, MAC addresses, port lists, hex bytes
    Ip,     // an address word as dotted-decimal text
    Flag,   // a 0/1 word as a boolean
};

// Which logical ports a row of the port table is written for (every port
// reads every row but the PoE ones).
enum class Ports { All, Front, Poe };

// One row: where the member stands in the file and how it is written and
// read. read gets the file's value under the key (null when there is none).
template <typename R>
struct Field {
    // Paths are walked by objectFor when writing and by objectIn when reading. Several rows may
    // share a path, and they then land in the same object.
    const char* object;  // enclosing object below the record's, "a/b" nested; "" the record's own
    const char* key;
    // Both functions are plain pointers, so a row may only hold lambdas without captures. That is
    // also what lets the tables be constexpr.
    void (*write)(cJSON* parent, const char* key, const R& record);
    // Called for every row that applies to the port, even when the file lacks the key, so each
    // reader must accept null and then leave the record as it was.
    void (*read)(const cJSON* value, R* record);
    Ports ports = Ports::All;
};

// A member the table cannot describe by its type: a list or a map.
template <typename R>
struct Custom {
    // The writer gets the parent and the key instead of returning a value, so it creates its own
    // array or object. It may also add nothing, as kNewAdminPassword does.
    void (*write)(cJSON* parent, const char* key, const R& record);
    void (*read)(const cJSON* value, R* record);
};

using Reserved = std::array<uint8_t, 12>;

// Takes a pointer to member apart to find the record it belongs to, so that row needs only
// &Port::speed to know that it makes a Field<Port>.
template <typename>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
    using Record = R;
};

// ---- Encoding of one value ------------------------------------------------------------
std::string hexText(const uint8_t* bytes, size_t n)
{
    // Two lower-case digits per byte with leading zeros kept, so 0x0a gives "0a". readHex depends
    // on this fixed width: it accepts only a text of exactly 2 * n characters.
    std::string out;
    // Two digits and the terminating null.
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
    // Ports count from 0 in memory and from 1 in the file, so bit 0 is written as 1. readPortSet
    // takes the 1 off again.
    for (uint32_t p = 0; p < uint32_t(kLogicalPorts); ++p) {
        if (portSetHas(set.data(), p)) cJSON_AddItemToArray(a, cJSON_CreateNumber(p + 1));
    }
    return a;
}

void addNum(cJSON* o, const char* key, double v)
{
    // cJSON copies the key here, unlike in writeValue. Callers therefore may pass a temporary,
    // such as the std::to_string text of a VLAN id.
    cJSON_AddNumberToObject(o, key, v);
}

// Builds a detached item for one member, which belongs to the caller until it is added to a tree.
// The order of the branches matters: bool and uint32_t are arithmetic types too, so both must be
// caught before the general number branch, or a bool would be written as 0 or 1 and Kind would
// have no effect. A new member type needs a branch both here and in readValue.
template <typename T>
cJSON* valueItem(const T& v, Kind kind)
{
    if constexpr (std::is_same_v<T, bool>)
        return cJSON_CreateBool(v);
    else if constexpr (std::is_same_v<T, uint32_t>) {
        if (kind == Kind::Ip) return cJSON_CreateString(ipText(v).c_str());
        if (kind == Kind::Flag) return cJSON_CreateBool(v != 0);
        // A double holds every uint32_t exactly. The 64-bit members that go through the arithmetic
        // branch below are exact only up to 2^53.
        return cJSON_CreateNumber(v);
    } else if constexpr (std::is_arithmetic_v<T>)
        return cJSON_CreateNumber(double(v));
    else if constexpr (std::is_same_v<T, std::string>)
        return cJSON_CreateString(v.c_str());
    else if constexpr (std::is_same_v<T, Mac>)
        return cJSON_CreateString(macText(v).c_str());
    else if constexpr (std::is_same_v<T, PortSet>)
        return portNumbers(v);
    else if constexpr (std::is_same_v<T, Reserved>)
        return cJSON_CreateString(hexText(v.data(), v.size()).c_str());
}

// key is a row's literal, which outlives the tree: the tree points at it
// instead of holding a copy, one allocation less for nearly every member.
template <typename T>
void writeValue(cJSON* o, const char* key, const T& v, Kind kind)
{
    cJSON_AddItemToObjectCS(o, key, valueItem(v, kind));
}

// Takes a number only when it fits the field: a scripted -1 for an unsigned
// field is ignored rather than converted (and a negative temperature taken).
template <typename T>
void readNumber(const cJSON* v, T* out)
{
    // Also false for null, so a missing key leaves *out alone. readPorts and the list readers
    // build on this: they preset a number that is out of range and reject it afterwards.
    if (!cJSON_IsNumber(v)) return;
    double d = v->valuedouble;
    // The bounds lie one beyond the type's range and are exclusive, because the cast drops the
    // fraction. For a uint8_t, 255.7 passes and becomes 255 while 256 is refused; -0.5 becomes 0
    // while -1 is refused. For 64-bit types the upper bound rounds to 2^63 or 2^64, and the strict
    // comparison keeps that value out of the cast, which would be undefined for it. NaN fails both
    // tests.
    if (d > double(std::numeric_limits<T>::lowest()) - 1.0 && d < double(std::numeric_limits<T>::max()) + 1.0)
        *out = static_cast<T>(d);
}

// Replaces the whole set once the value is known to be an array, so [] empties it. Entries that
// are not numbers or not between 1 and kLogicalPorts are skipped one by one without rejecting the
// rest.
void readPortSet(const cJSON* a, PortSet* out)
{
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

// The length is checked before the first byte is stored, so a text of the wrong size changes
// nothing. For the 12 bytes of Reserved it must be 24 characters.
void readHex(const cJSON* v, uint8_t* bytes, size_t n)
{
    if (!cJSON_IsString(v)) return;
    std::string_view text = v->valuestring;
    if (text.size() != n * 2) return;
    for (size_t i = 0; i < n; ++i)
        bytes[i] = uint8_t(std::strtoul(std::string(text.substr(i * 2, 2)).c_str(), nullptr, 16));
}

// The counterpart of valueItem, with the same order of branches for the same reason. Each branch
// first checks the JSON type, and those checks fail for null, so a missing or mistyped value keeps
// what the record already held.
template <typename T>
void readValue(const cJSON* v, T* out, Kind kind)
{
    if constexpr (std::is_same_v<T, bool>) {
        if (cJSON_IsBool(v)) *out = cJSON_IsTrue(v);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        // Addresses are parsed into a local first, so a text that fails to parse cannot leave a
        // half-written word in the record. The Mac branch does the same.
        uint32_t ip = 0;
        if (kind == Kind::Ip) {
            if (cJSON_IsString(v) && parseIp(v->valuestring, &ip)) *out = ip;
        } else if (kind == Kind::Flag) {
            if (cJSON_IsBool(v)) *out = cJSON_IsTrue(v) ? 1 : 0;
        } else
            readNumber(v, out);
    } else if constexpr (std::is_arithmetic_v<T>)
        readNumber(v, out);
    else if constexpr (std::is_same_v<T, std::string>) {
        if (cJSON_IsString(v)) *out = v->valuestring;
    } else if constexpr (std::is_same_v<T, Mac>) {
        Mac mac{};
        if (cJSON_IsString(v) && parseMac(v->valuestring, &mac)) *out = mac;
    } else if constexpr (std::is_same_v<T, PortSet>)
        readPortSet(v, out);
    else if constexpr (std::is_same_v<T, Reserved>)
        readHex(v, out->data(), out->size());
}

// The row of member M, written and read by its type (and kind).
template <auto M, Kind K = Kind::Plain>
constexpr Field<typename MemberOf<decltype(M)>::Record> row(const char* object, const char* key)
{
    using R = typename MemberOf<decltype(M)>::Record;
    // M and K are template arguments, not captures, so each row gets its own pair of functions and
    // the lambdas still convert to plain pointers.
    return {object, key, [](cJSON* parent, const char* k, const R& r) { writeValue(parent, k, r.*M, K); },
            [](const cJSON* v, R* r) { readValue(v, &(r->*M), K); }};
}

// Makes a row from a ready pair of functions. The pair sees the whole record, not one member, so a
// reader can also adjust what it has read, as kPeer does with its limits.
template <typename R>
constexpr Field<R> custom(const char* object, const char* key, Custom<R> c, Ports ports = Ports::All)
{
    return {object, key, c.write, c.read, ports};
}

// ---- Walking a table -------------------------------------------------------------------
const cJSON* member(const cJSON* o, const char* key)
{
    // Passing null through lets lookups be chained: a missing enclosing object simply ends as a
    // null value at the row's reader.
    return o ? cJSON_GetObjectItemCaseSensitive(o, key) : nullptr;
}

// The enclosing object of a row: found, or (writing) made on first use.
cJSON* objectFor(cJSON* o, std::string_view path)
{
    // Takes one path component per turn. For "network/lease" the first turn finds or creates
    // "network" and leaves "lease", the second does the same inside it and leaves an empty path.
    // An empty path at the start returns the record's own object.
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string key(path.substr(0, slash));
        cJSON* child = cJSON_GetObjectItemCaseSensitive(o, key.c_str());
        // Creating objects on first use places each where its first row stands in the table, so
        // moving a row can move a whole object in the file.
        o = child ? child : cJSON_AddObjectToObject(o, key.c_str());
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return o;
}

const cJSON* objectIn(const cJSON* o, std::string_view path)
{
    // The same walk as objectFor, but it never creates anything and stops at the first component
    // that is missing.
    while (o && !path.empty()) {
        size_t slash = path.find('/');
        o = member(o, std::string(path.substr(0, slash)).c_str());
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return o;
}

// Tables other than the port table call this with the default lport of 0. Their rows are all
// Ports::All, so the number has no influence there.
bool writtenFor(Ports ports, uint32_t lport)
{
    return ports == Ports::All || (ports == Ports::Front && isFront(lport)) ||
           (ports == Ports::Poe && lport < uint32_t(kPoePorts));
}

// Runs the rows in table order on one record. The record's object may already hold members, such
// as "port" or "id", which then stay in front.
template <typename R>
void writeFields(cJSON* o, std::span<const Field<R>> table, const R& record, uint32_t lport = 0)
{
    for (const Field<R>& f : table) {
        if (!writtenFor(f.ports, lport)) continue;
        f.write(objectFor(o, f.object), f.key, record);
    }
}

// Rows are read in table order, not in the order of the file. A reader that looks at other parts
// of the record can therefore rely only on rows above its own.
template <typename R>
void readFields(const cJSON* o, std::span<const Field<R>> table, R* record, uint32_t lport = 0)
{
    for (const Field<R>& f : table) {
        if (f.ports == Ports::Poe && lport >= uint32_t(kPoePorts)) continue;
        // A missing object or key still leads to the call, with null. readPorts needs this,
        // because it has work to do even when the file has no "ports".
        f.read(member(objectIn(o, f.object), f.key), record);
    }
}

// An array of records, each an object of the same rows.
template <typename R>
cJSON* writeObjectItem(cJSON* array, std::span<const Field<R>> table, const R& record)
{
    cJSON* o = cJSON_CreateObject();
    writeFields(o, table, record);
    // From here the array owns the object, so the returned pointer is only for adding more members
    // and must not be deleted.
    cJSON_AddItemToArray(array, o);
    return o;
}

// A list of numbers from 1 to kMaxVid: VLAN ids, written and read as they are.
void writeVids(cJSON* parent, const char* key, const std::vector<uint32_t>& vids)
{
    cJSON* a = cJSON_AddArrayToObject(parent, key);
    for (uint32_t vid : vids)
        cJSON_AddItemToArray(a, cJSON_CreateNumber(vid));
}

// Returns whether the list was replaced, so a caller can skip its follow-up work when the key was
// absent. Order and duplicates are kept as they stand in the file; kTrunkAllowed cleans them up
// itself.
bool readVids(const cJSON* a, std::vector<uint32_t>* vids)
{
    if (!cJSON_IsArray(a)) return false;
    vids->clear();
    const cJSON* item;
    cJSON_ArrayForEach(item, a)
    {
        if (cJSON_IsNumber(item) && item->valueint >= 1 && item->valueint <= int(kMaxVid))
            vids->push_back(uint32_t(item->valueint));
    }
    return true;
}

// ---- LLDP neighbours and the peer behind a port -----------------------------------------
constexpr Field<LldpNeighbour> kNeighbourFields[] = {
    row<&LldpNeighbour::chassisSubtype>("", "chassisSubtype"),
    row<&LldpNeighbour::chassisId>("", "chassisId"),
    row<&LldpNeighbour::portSubtype>("", "portSubtype"),
    row<&LldpNeighbour::portId>("", "portId"),
    row<&LldpNeighbour::sysName>("", "sysName"),
    row<&LldpNeighbour::sysDesc>("", "sysDesc"),
    row<&LldpNeighbour::capabilities>("", "capabilities"),
    row<&LldpNeighbour::mgmtSubtype>("", "mgmtSubtype"),
    row<&LldpNeighbour::mgmtIp, Kind::Ip>("", "mgmtIp"),
    row<&LldpNeighbour::mgmtAddress>("", "mgmtAddress"),
};

constexpr Field<PeerMac> kPeerMacFields[] = {
    row<&PeerMac::mac>("", "mac"),
    row<&PeerMac::vid>("", "vlan"),
};

// An array in the file replaces the whole list. An entry counts only if its MAC address parses,
// which is checked before the rows are read, since the rows alone would silently keep the default
// address.
constexpr Custom<Peer> kPeerMacs = {
    [](cJSON* parent, const char* key, const Peer& peer) {
        cJSON* a = cJSON_AddArrayToObject(parent, key);
        for (const PeerMac& m : peer.macs)
            writeObjectItem<PeerMac>(a, kPeerMacFields, m);
    },
    [](const cJSON* a, Peer* peer) {
        if (!cJSON_IsArray(a)) return;
        peer->macs.clear();
        const cJSON* item;
        cJSON_ArrayForEach(item, a)
        {
            PeerMac m;
            const cJSON* text = member(item, "mac");
            if (!cJSON_IsString(text) || !parseMac(text->valuestring, &m.mac)) continue;
            readFields<PeerMac>(item, kPeerMacFields, &m);
            // A VLAN id above kMaxVid does not cost the entry: the address is kept and the id
            // falls back to 0.
            if (m.vid > kMaxVid) m.vid = 0;
            peer->macs.push_back(m);
        }
    },
};

constexpr Custom<Peer> kGeneratedVlans = {
    [](cJSON* parent, const char* key, const Peer& peer) { writeVids(parent, key, peer.generatedVlans); },
    [](const cJSON* a, Peer* peer) { readVids(a, &peer->generatedVlans); },
};

constexpr Field<Peer> kPeerFields[] = {
    row<&Peer::connected>("", "connected"),
    row<&Peer::maxSpeed>("", "maxSpeed"),
    row<&Peer::fullDuplex>("", "fullDuplex"),
    row<&Peer::poweredByPoe>("", "poweredByPoe"),
    row<&Peer::pdClass>("", "pdClass"),
    row<&Peer::drawDeciWatts>("", "drawDeciWatts"),
    row<&Peer::rxBytesPerSec>("", "rxBytesPerSec"),
    row<&Peer::txBytesPerSec>("", "txBytesPerSec"),
    custom("", "macs", kPeerMacs),
    row<&Peer::generatedMacs>("", "generatedMacs"),
    custom("", "generatedVlans", kGeneratedVlans),
};

constexpr Field<Poe> kPoeFields[] = {
    row<&Poe::enabled>("", "enabled"),
    row<&Poe::thresholdType>("", "thresholdType"),
    row<&Poe::classification>("", "classification"),
    row<&Poe::maxPower>("", "maxPower"),
    row<&Poe::priority>("", "priority"),
    row<&Poe::cycleAt>("", "cycleAt"),
};

// ---- Ports ---------------------------------------------------------------------------------
// A port whose file entry lacks its link bookkeeping starts from its present
// link (see readPorts).
bool linkRecorded(const cJSON* link)
{
    // The boolean "last" decides for the whole link object. Both the kLink reader and readPorts
    // ask this function, so a port either gets its link data from the file or has it set from the
    // present link.
    return cJSON_IsObject(link) && cJSON_IsBool(member(link, "last"));
}

constexpr Custom<Port> kTrunkAllowed = {
    [](cJSON* parent, const char* key, const Port& p) { writeVids(parent, key, p.trunkAllowed); },
    [](const cJSON* a, Port* p) {
        if (!readVids(a, &p->trunkAllowed)) return;
        // Sorting must come first, because std::unique only drops neighbouring duplicates: [20,
        // 10, 20] becomes [10, 20, 20] and then [10, 20].
        std::sort(p->trunkAllowed.begin(), p->trunkAllowed.end());
        p->trunkAllowed.erase(std::unique(p->trunkAllowed.begin(), p->trunkAllowed.end()),
                              p->trunkAllowed.end());
    },
};

// VLAN id -> membership code, keyed by the id's text.
constexpr Custom<Port> kCustomMembership = {
    [](cJSON* parent, const char* key, const Port& p) {
        cJSON* o = cJSON_AddObjectToObject(parent, key);
        for (const auto& [vid, code] : p.custom)
            addNum(o, std::to_string(vid).c_str(), code);
    },
    [](const cJSON* o, Port* p) {
        if (!cJSON_IsObject(o)) return;
        p->custom.clear();
        for (const cJSON* c = o->child; c; c = c->next) {
            // Text that does not start with a number gives 0, which the lower bound below rejects.
            unsigned long vid = std::strtoul(c->string, nullptr, 10);
            // Only the tagged and untagged codes are stored. An entry with another code is
            // dropped, and since the map was cleared above, that VLAN then has no entry at all.
            if (cJSON_IsNumber(c) && vid >= 1 && vid <= kMaxVid &&
                (c->valueint == int(MEMBER_TAGGED) || c->valueint == int(MEMBER_UNTAGGED)))
                p->custom[uint32_t(vid)] = uint32_t(c->valueint);
        }
    },
};

constexpr Custom<Port> kPeer = {
    [](cJSON* parent, const char* key, const Port& p) {
        writeFields<Peer>(cJSON_AddObjectToObject(parent, key), kPeerFields, p.peer);
    },
    [](const cJSON* o, Port* p) {
        // Without a "peer" object the record stays entirely as it was, limits included.
        if (!o) return;
        readFields<Peer>(o, kPeerFields, &p->peer);
        // The row accepts whatever fits the field's type, so the limits are applied after reading.
        // A generatedMacs of 100000, for instance, ends as 65536.
        p->peer.maxSpeed = std::min(p->peer.maxSpeed, SPEED_1G);
        p->peer.generatedMacs = std::min<uint32_t>(p->peer.generatedMacs, 65536);
    },
};

constexpr Custom<Port> kNeighbours = {
    [](cJSON* parent, const char* key, const Port& p) {
        cJSON* a = cJSON_AddArrayToObject(parent, key);
        for (const LldpNeighbour& n : p.lldp)
            writeObjectItem<LldpNeighbour>(a, kNeighbourFields, n);
    },
    [](const cJSON* a, Port* p) {
        if (!cJSON_IsArray(a)) return;
        p->lldp.clear();
        const cJSON* item;
        cJSON_ArrayForEach(item, a)
        {
            // Entries beyond the per-port limit are ignored, so the first ones in the file win.
            if (p->lldp.size() >= size_t(LLDP_NEIGHBOURS_PER_PORT)) break;
            // A fresh record for each entry, so a key left out takes the type's default and not
            // the previous neighbour's value.
            LldpNeighbour n;
            readFields<LldpNeighbour>(item, kNeighbourFields, &n);
            p->lldp.push_back(n);
        }
    },
};

// The reader needs no check for null: readFields then hands null to every row and the settings
// stay. The row is Ports::Poe, so ports from kPoePorts on neither write nor read it.
constexpr Custom<Port> kPoe = {
    [](cJSON* parent, const char* key, const Port& p) {
        writeFields<Poe>(cJSON_AddObjectToObject(parent, key), kPoeFields, p.poe);
    },
    [](const cJSON* o, Port* p) { readFields<Poe>(o, kPoeFields, &p->poe); },
};

// Counter name -> base value.
constexpr Custom<Port> kCounters = {
    [](cJSON* parent, const char* key, const Port& p) {
        cJSON* o = cJSON_AddObjectToObject(parent, key);
        // Goes through a double, so counts above 2^53 are rounded in the file.
        for (const auto& [name, value] : p.counters)
            addNum(o, name.c_str(), double(value));
    },
    [](const cJSON* o, Port* p) {
        if (!cJSON_IsObject(o)) return;
        // The file's counters replace the whole map; a name it leaves out is gone afterwards, not
        // kept from the default.
        p->counters.clear();
        for (const cJSON* c = o->child; c; c = c->next) {
            // The upper bound stays just below 2^64 (about 1.845e19), so the cast to uint64_t is
            // defined for every value let through.
            if (cJSON_IsNumber(c) && c->valuedouble >= 0 && c->valuedouble < 1.8e19)
                p->counters[c->string] = uint64_t(c->valuedouble);
        }
    },
};

// The link rows are read only as a whole (linkRecorded).
constexpr Custom<Port> kLink = {
    [](cJSON* parent, const char* key, const Port& p) {
        cJSON* link = cJSON_AddObjectToObject(parent, key);
        cJSON_AddBoolToObject(link, "last", p.lastLink);
        addNum(link, "upSince", double(p.upSince));
        addNum(link, "upSeconds", double(p.upSeconds));
    },
    [](const cJSON* link, Port* p) {
        if (!linkRecorded(link)) return;
        // linkRecorded has already made sure that this is a boolean. The other two are still
        // optional and keep their present values when missing.
        readValue(member(link, "last"), &p->lastLink, Kind::Plain);
        readValue(member(link, "upSince"), &p->upSince, Kind::Plain);
        readValue(member(link, "upSeconds"), &p->upSeconds, Kind::Plain);
    },
};

// After "port" (the number, written by writePorts).
constexpr Field<Port> kPortFields[] = {
    row<&Port::description>("", "description"),
    row<&Port::enabled>("", "enabled"),
    row<&Port::speedAuto, Kind::Flag>("", "speedAuto"),
    row<&Port::speed>("", "speed"),
    row<&Port::duplexAuto, Kind::Flag>("", "duplexAuto"),
    row<&Port::duplex>("", "duplex"),
    row<&Port::mode>("", "vlanMode"),
    row<&Port::pvid>("", "pvid"),
    custom("", "trunkAllowed", kTrunkAllowed),
    custom("", "custom", kCustomMembership),
    row<&Port::vlanChangedAt>("", "vlanChangedAt"),
    custom("", "peer", kPeer, Ports::Front),
    custom("", "link", kLink, Ports::Front),
    custom("", "lldp", kNeighbours, Ports::Front),
    custom("", "poe", kPoe, Ports::Poe),
    custom("", "counters", kCounters),
};

void writePorts(cJSON* parent, const char* key, const State& s)
{
    cJSON* a = cJSON_AddArrayToObject(parent, key);
    for (uint32_t lport = 0; lport < uint32_t(kLogicalPorts); ++lport) {
        cJSON* o = cJSON_CreateObject();
        addNum(o, "port", lport + 1);
        // The port number goes along so that peer, link and lldp are written only for front ports,
        // and poe only for ports with PoE.
        writeFields<Port>(o, kPortFields, s.ports[lport], lport);
        cJSON_AddItemToArray(a, o);
    }
}

void readPorts(const cJSON* a, State* s)
{
    // Marks the ports whose link data came from the file. A port that the file does not list stays
    // false and is set up by the loop at the end.
    std::array<bool, kLogicalPorts> known{};
    const cJSON* item;
    // The loop simply does not run for null, so a file without "ports" goes straight on to the
    // link set-up below.
    cJSON_ArrayForEach(item, a)
    {
        int number = 0;
        // Stays 0 when "port" is missing or not a number, and the range check then skips the
        // entry.
        readNumber(member(item, "port"), &number);
        if (number < 1 || number > kLogicalPorts) continue;
        Port& p = s->ports[number - 1];
        readFields<Port>(item, kPortFields, &p, uint32_t(number - 1));
        // An unknown VLAN mode falls back to access mode, so later code sees only modes up to
        // MODE_TRUNK.
        if (p.mode > MODE_TRUNK) p.mode = MODE_ACCESS;
        // If a port is listed twice, both entries are overlaid, but the last one decides whether
        // its link counts as recorded.
        known[number - 1] = linkRecorded(member(item, "link"));
    }
    // A port whose link was never reported starts from its present link, silently.
    int64_t now = baseNow(*s);
    // This works on the state as loaded so far. "ports" stands near the end of kStateFields, after
    // the clock and the groups; only "macLearning" and "site" are read later. Moving the row
    // changes what linkUp and baseNow see here. The port's own rows, peer included, are already in
    // place.
    for (uint32_t p = 0; p < uint32_t(kFrontPorts); ++p) {
        if (known[p]) continue;
        s->ports[p].lastLink = linkUp(*s, p, now);
        // For a port that is down, upSince is 0. upSeconds is not touched.
        s->ports[p].upSince = s->ports[p].lastLink ? now : 0;
    }
}

// ---- VLANs, aggregation groups, static MAC entries ----------------------------------------
constexpr Field<Vlan> kVlanFields[] = {
    row<&Vlan::name>("", "name"),
    row<&Vlan::createdAt>("", "createdAt"),
};

constexpr Field<Group> kGroupFields[] = {
    row<&Group::role>("", "role"),
    row<&Group::members>("", "members"),
};

constexpr Field<StaticMac> kStaticMacFields[] = {
    row<&StaticMac::mac>("", "mac"),
    row<&StaticMac::vid>("", "vlan"),
    row<&StaticMac::ports>("", "ports"),
};

// An object at the front of an array, keyed by its number (id, group, slot).
cJSON* numberedItem(cJSON* array, const char* key, double number)
{
    // The number becomes the object's first member, and the object is appended, so entries follow
    // the order of the caller's loop. The array already owns the object when the caller fills in
    // the remaining members.
    cJSON* o = cJSON_CreateObject();
    addNum(o, key, number);
    cJSON_AddItemToArray(array, o);
    return o;
}

constexpr Custom<State> kVlans = {
    [](cJSON* parent, const char* key, const State& s) {
        cJSON* a = cJSON_AddArrayToObject(parent, key);
        for (const auto& [vid, vlan] : s.vlans)
            writeFields<Vlan>(numberedItem(a, "id", vid), kVlanFields, vlan);
    },
    [](const cJSON* a, State* s) {
        if (!cJSON_IsArray(a)) return;
        // An array replaces all VLANs, including the default one. If the file does not list that
        // VLAN, stateFromJson puts it back at the end.
        s->vlans.clear();
        const cJSON* item;
        cJSON_ArrayForEach(item, a)
        {
            uint32_t vid = 0;
            Vlan v;
            readNumber(member(item, "id"), &vid);
            readFields<Vlan>(item, kVlanFields, &v);
            // An id left at 0 is rejected here. Once kMaxVlans entries are stored, the rest of the
            // array is ignored. Below that limit a repeated id overwrites the earlier entry.
            if (vid >= 1 && vid <= kMaxVid && s->vlans.size() < size_t(kMaxVlans)) s->vlans[vid] = v;
        }
    },
};

// The groups are a fixed array, so the reader overlays them by number instead of replacing them: a
// group the file does not mention keeps its default. Numbers in the file start at 1, so group 1 is
// groups[0].
constexpr Custom<State> kGroups = {
    [](cJSON* parent, const char* key, const State& s) {
        cJSON* a = cJSON_AddArrayToObject(parent, key);
        for (int g = 0; g < TRUNK_GROUP_NUM; ++g)
            writeFields<Group>(numberedItem(a, "group", g + 1), kGroupFields, s.groups[g]);
    },
    [](const cJSON* a, State* s) {
        const cJSON* item;
        cJSON_ArrayForEach(item, a)
        {
            int g = 0;
            readNumber(member(item, "group"), &g);
            if (g >= 1 && g <= TRUNK_GROUP_NUM) readFields<Group>(item, kGroupFields, &s->groups[g - 1]);
        }
    },
};

constexpr Custom<State> kStaticMacs = {
    [](cJSON* parent, const char* key, const State& s) {
        cJSON* a = cJSON_AddArrayToObject(parent, key);
        for (int i = 0; i < STATIC_MAC_SLOTS; ++i) {
            // Only used slots are written. The slot number goes with each, so an entry returns to
            // the same slot even when there are gaps before it.
            if (s.staticUsed[i])
                writeFields<StaticMac>(numberedItem(a, "slot", i), kStaticMacFields, s.staticMacs[i]);
        }
    },
    [](const cJSON* a, State* s) {
        if (!cJSON_IsArray(a)) return;
        // Clearing the flags is enough to drop the old entries, as the writer looks at a slot only
        // when its flag is set.
        s->staticUsed.fill(false);
        const cJSON* item;
        cJSON_ArrayForEach(item, a)
        {
            // Slots count from 0 in the file, unlike ports and groups, so a missing number must be
            // preset to -1; a preset of 0 would overwrite the first slot.
            int slot = -1;
            readNumber(member(item, "slot"), &slot);
            if (slot < 0 || slot >= STATIC_MAC_SLOTS) continue;
            StaticMac m;
            readFields<StaticMac>(item, kStaticMacFields, &m);
            s->staticMacs[slot] = m;
            s->staticUsed[slot] = true;
        }
    },
};

// VLAN id -> base clock of its last clear, keyed by the id's text.
constexpr Custom<State> kVlanFlushes = {
    [](cJSON* parent, const char* key, const State& s) {
        cJSON* o = cJSON_AddObjectToObject(parent, key);
        for (const auto& [vid, at] : s.macFlushedAt)
            addNum(o, std::to_string(vid).c_str(), double(at));
    },
    [](const cJSON* o, State* s) {
        if (!cJSON_IsObject(o)) return;
        // The map is not cleared first, unlike in kSysinfo or kCounters: entries from the file are
        // merged into those already present.
        for (const cJSON* c = o->child; c; c = c->next) {
            int64_t at = 0;
            readNumber(c, &at);
            s->macFlushedAt[uint32_t(std::strtoul(c->string, nullptr, 10))] = at;
        }
    },
};

// ---- Identity, accounts, firmware -------------------------------------------------------------
constexpr Custom<State> kSysinfo = {
    [](cJSON* parent, const char* key, const State& s) {
        cJSON* o = cJSON_AddObjectToObject(parent, key);
        for (const auto& [name, value] : s.sysinfo)
            cJSON_AddStringToObject(o, name.c_str(), value.c_str());
    },
    [](const cJSON* o, State* s) {
        if (!cJSON_IsObject(o)) return;
        // Replaces all names at once. Values that are not texts are skipped, so such a name is
        // missing afterwards.
        s->sysinfo.clear();
        for (const cJSON* c = o->child; c; c = c->next) {
            if (cJSON_IsString(c)) s->sysinfo[c->string] = c->valuestring;
        }
    },
};

constexpr Field<User> kUserFields[] = {
    row<&User::name>("", "name"),
    row<&User::crypt>("", "crypt"),
    row<&User::privilege>("", "privilege"),
    row<&User::kind>("", "kind"),
};

// Accounts with a name, each under its index.
constexpr Custom<State> kUsers = {
    [](cJSON* parent, const char* key, const State& s) {
        cJSON* a = cJSON_AddArrayToObject(parent, key);
        for (size_t i = 0; i < s.users.size(); ++i) {
            // Accounts keep their place through "index": with names at 0 and 3 only, two entries
            // are written and both return to their old positions.
            if (!s.users[i].name.empty())
                writeFields<User>(numberedItem(a, "index", double(i)), kUserFields, s.users[i]);
        }
    },
    [](const cJSON* a, State* s) {
        if (!cJSON_IsArray(a)) return;
        // Once the file has a "users" array, every account it does not list is emptied. Without
        // the array the default accounts stay.
        s->users.fill(User{});
        const cJSON* item;
        cJSON_ArrayForEach(item, a)
        {
            int index = -1;
            readNumber(member(item, "index"), &index);
            if (index >= 0 && index < int(s->users.size()))
                readFields<User>(item, kUserFields, &s->users[index]);
        }
    },
};

// A scripted state's new administrator password: an input, encrypted on
// load and never written back.
constexpr Custom<State> kNewAdminPassword = {
    [](cJSON*, const char*, const State&) {},
    [](const cJSON* v, State* s) { readValue(v, &s->pendingPassword, Kind::Plain); },
};

constexpr Field<Partition> kPartitionFields[] = {
    row<&Partition::version>("", "version"),     row<&Partition::size>("", "size"),
    row<&Partition::sha256>("", "sha256"),       row<&Partition::crc32>("", "crc32"),
    row<&Partition::writtenAt>("", "writtenAt"),
};

constexpr Custom<State> kPartitions = {
    [](cJSON* parent, const char* key, const State& s) {
        cJSON* a = cJSON_AddArrayToObject(parent, key);
        for (const Partition& part : s.partitions)
            writeObjectItem<Partition>(a, kPartitionFields, part);
    },
    [](const cJSON* a, State* s) {
        // Partitions are matched by position, not by a number in the entry. If the array has just
        // one entry, cJSON_GetArrayItem gives null for the second and that partition stays as it
        // was.
        for (int i = 0; i < 2 && cJSON_IsArray(a); ++i)
            readFields<Partition>(cJSON_GetArrayItem(a, i), kPartitionFields, &s->partitions[i]);
    },
};

// Like every row, the reader also runs when the key is absent, and readPorts then still sets up
// the links of the front ports.
constexpr Custom<State> kPorts = {writePorts, readPorts};

constexpr Field<Site> kSiteFields[] = {
    row<&Site::network, Kind::Ip>("", "network"),
    row<&Site::mask, Kind::Ip>("", "mask"),
    row<&Site::router, Kind::Ip>("", "router"),
    row<&Site::dhcpServer>("", "dhcpServer"),
    row<&Site::uplink>("", "uplink"),
    row<&Site::vlan>("", "vlan"),
    row<&Site::tagged>("", "tagged"),
    row<&Site::aggregation>("", "aggregation"),
    row<&Site::forcedSpeed>("", "forcedSpeed"),
    row<&Site::outage>("", "outage"),
};

constexpr Custom<State> kSite = {
    [](cJSON* parent, const char* key, const State& s) {
        writeFields<Site>(cJSON_AddObjectToObject(parent, key), kSiteFields, s.site);
    },
    [](const cJSON* v, State* s) {
        // Overlays single members, so a scripted file can change just "outage" and keep the rest
        // of the site.
        if (cJSON_IsObject(v)) readFields<Site>(v, kSiteFields, &s->site);
    },
};

// ---- The whole state, in the file's order --------------------------------------------------------
constexpr Field<State> kStateFields[] = {
    row<&State::clockOffset>("clock", "offset"),
    row<&State::clockPinned>("clock", "pinned"),
    row<&State::bootTime>("clock", "bootTime"),
    row<&State::bootCount>("clock", "bootCount"),
    row<&State::cloudUrl>("cloud", "url"),
    row<&State::cloudPort>("cloud", "port"),
    row<&State::cloudFrequency>("cloud", "frequency"),
    row<&State::cloudReserved>("cloud", "reserved"),
    row<&State::beta>("identity", "beta"),
    row<&State::platformName>("identity", "platform"),
    row<&State::mac>("identity", "mac"),
    custom("identity", "sysinfo", kSysinfo),
    row<&State::systemName>("network", "systemName"),
    row<&State::ip, Kind::Ip>("network", "ip"),
    row<&State::mask, Kind::Ip>("network", "mask"),
    row<&State::gateway, Kind::Ip>("network", "gateway"),
    row<&State::dns1, Kind::Ip>("network", "dns1"),
    row<&State::dns2, Kind::Ip>("network", "dns2"),
    row<&State::dhcp>("network", "dhcp"),
    row<&State::mgmtVlan>("network", "mgmtVlan"),
    row<&State::leaseIp, Kind::Ip>("network/lease", "ip"),
    row<&State::leaseMask, Kind::Ip>("network/lease", "mask"),
    row<&State::leaseGateway, Kind::Ip>("network/lease", "gateway"),
    row<&State::leaseDns1, Kind::Ip>("network/lease", "dns1"),
    row<&State::leaseDns2, Kind::Ip>("network/lease", "dns2"),
    row<&State::passwordKey>("security", "passwordKey"),
    custom("security", "newAdminPassword", kNewAdminPassword),
    custom("security", "users", kUsers),
    row<&State::tzOffset>("time", "offsetMinutes"),
    row<&State::tzIndex>("time", "zoneIndex"),
    row<&State::dlsEnabled>("time", "dls"),
    row<&State::dlsShift>("time", "dlsShift"),
    row<&State::poeBudget>("poe", "budgetDeciWatts"),
    row<&State::poeGuardBand>("poe", "guardBandDeciWatts"),
    row<&State::temperature>("board", "temperature"),
    row<&State::currentPartition>("firmware", "current"),
    row<&State::tftpPort>("firmware", "tftpPort"),
    row<&State::trustedKey>("firmware", "trustedKey"),
    custom("firmware", "partitions", kPartitions),
    row<&State::defaultVlan>("", "defaultVlan"),
    custom("", "vlans", kVlans),
    custom("", "groups", kGroups),
    custom("", "staticMacs", kStaticMacs),
    row<&State::macFlushedAllAt>("macFlush", "all"),
    custom("macFlush", "vlans", kVlanFlushes),
    custom("", "ports", kPorts),
    row<&State::macLearnPerSecond>("macLearning", "perSecond"),
    custom("", "site", kSite),
};

// Room for the default switch's state file (about 17 kB) and then some.
constexpr int kStateFilePrintSize = 32 * 1024;

}  // namespace

// Builds the tree from kStateFields and returns it as formatted text with a final newline. The
// tree is released by its smart pointer; the printed text is a separate allocation and has to go
// back through cJSON_free.
std::string stateToJson(const State& s)
{
    Json root(cJSON_CreateObject(), cJSON_Delete);
    // Written outside the table so that it comes first in the file. stateFromJson does not look at
    // it.
    addNum(root.get(), "format", 1);
    writeFields<State>(root.get(), kStateFields, s);
    // Printed into one buffer the size of a whole state file: cJSON_Print
    // starts small and doubles, copying the text a few times over.
    char* text = cJSON_PrintBuffered(root.get(), kStateFilePrintSize, 1);
    // If printing fails, the result is an empty object, which stateFromJson accepts as a file that
    // overrides nothing.
    std::string out = text ? text : "{}";
    cJSON_free(text);
    out += '\n';
    return out;
}

// The caller must pass a state that already holds the defaults, since only what the file contains
// is overlaid. On failure *s is untouched and *error is set; on success *error is not written.
// Single bad members do not make it fail.
bool stateFromJson(const std::string& text, State* s, std::string* error)
{
    Json root(cJSON_Parse(text.c_str()), cJSON_Delete);
    // Text that does not parse gives a null root, which also fails this test, so it gets the same
    // message as valid JSON of another type, such as an array.
    if (!cJSON_IsObject(root.get())) {
        *error = "not a JSON object";
        return false;
    }
    readFields<State>(root.get(), kStateFields, s);
    // There are two partitions, so only the lowest bit is kept and the index always fits the
    // array: 2 becomes 0 and 3 becomes 1.
    s->currentPartition &= 1;
    // Has to wait until all rows are read, because the "vlans" reader clears the map after
    // "defaultVlan" has been taken. It keeps the rule that the default VLAN exists, even for a
    // file that names a new one without listing it.
    if (!vlanExists(*s, s->defaultVlan)) s->vlans[s->defaultVlan] = Vlan{"default", 0};
    return true;
}

}  // namespace sim
