// The simulated switch: one in-memory model of a 16-port PoE switch behind one
// mutex, persisted as $TARQ_ROOT/sim/state.json. The platform calls in sim/*.cpp
// read and change it through SimCall, which also looks up faults.json and appends
// the call to calls.jsonl. Tests include this header to reach the model.
#pragma once
#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/codes.h"
#include "platform/platform.h"
#include "platform/records.h"

namespace sim {

// ---- Shape of the switch ---------------------------------------------------
inline constexpr int kLogicalPorts = 26;  // 18 front ports + 8 aggregation groups
inline constexpr int kFrontPorts = 18;    // copper 0-15, uplinks 16-17
inline constexpr int kPoePorts = int(POE_PORTS);
inline constexpr int kFirstGroupPort = 18;  // group g is logical port 18 + g
inline constexpr int kMaxGroupMembers = TRUNK_MAX_MEMBERS;
inline constexpr int kMaxVlans = 256;
inline constexpr uint32_t kMaxVid = 4094;
inline constexpr int kTimeZones = 37;  // entries of tz_info

// ---- Model ---------------------------------------------------------------------
using PortSet = std::array<uint32_t, PORT_SET_WORDS>;
using Mac = std::array<uint8_t, 6>;

struct PeerMac {
    Mac mac{};
    uint32_t vid = 0;  // 0: untagged frames, learned in the port's native VLAN
};

// What is plugged into a front port. It decides link, negotiated speed, PoE draw
// and the addresses the port learns.
struct Peer {
    bool connected = false;
    uint32_t maxSpeed = SPEED_1G;  // best speed code the peer negotiates
    bool fullDuplex = true;
    bool poweredByPoe = false;   // no PoE power, no link
    uint32_t pdClass = 0;        // PoE class 0-4 when a powered device is there
    uint32_t drawDeciWatts = 0;  // 0: no powered device
    uint64_t rxBytesPerSec = 0;  // traffic the switch receives on the port
    uint64_t txBytesPerSec = 0;
    std::vector<PeerMac> macs;
    uint32_t generatedMacs = 0;  // extra addresses 02:00:00:pp:nn:nn behind the peer
    // VLANs the generated addresses send tagged frames in, one after another;
    // empty: untagged, learned in the port's native VLAN.
    std::vector<uint32_t> generatedVlans;
};

struct LldpNeighbour {
    int chassisSubtype = CHASSIS_SUBTYPE_MAC;
    std::string chassisId;
    int portSubtype = 5;
    std::string portId;
    std::string sysName;
    std::string sysDesc;
    std::string capabilities;
    int mgmtSubtype = MGMT_FAMILY_IPV4;  // address family (MGMT_FAMILY_*); 0 none
    uint32_t mgmtIp = 0;
    std::string mgmtAddress;  // the address text of a family other than IPv4
};

struct Poe {
    bool enabled = true;
    uint32_t thresholdType = THRESHOLD_CLASS;       // or THRESHOLD_USER: a user-defined maximum
    uint32_t classification = CLASSIFICATION_AUTO;  // or CLASSIFICATION_FIXED
    uint32_t maxPower = 150;                        // 0.2 W steps
    uint32_t priority = PRIORITY_LOW;               // up to PRIORITY_CRITICAL
    int64_t cycleAt = 0;                            // last power cycle (base clock), 0 never
};

struct Port {
    std::string description;
    bool enabled = true;
    uint32_t speedAuto = 1, speed = SPEED_AUTO;
    uint32_t duplexAuto = 1, duplex = DUPLEX_FULL;
    uint32_t mode = MODE_ACCESS;
    uint32_t pvid = 1;
    std::vector<uint32_t> trunkAllowed;   // sorted VLAN ids
    std::map<uint32_t, uint32_t> custom;  // VLAN id -> MEMBER_TAGGED / MEMBER_UNTAGGED
    int64_t vlanChangedAt = 0;            // base clock of the last VLAN or group change
    Peer peer;
    Poe poe;
    std::vector<LldpNeighbour> lldp;           // at most LLDP_NEIGHBOURS_PER_PORT
    std::map<std::string, uint64_t> counters;  // base values, added to the traffic-derived ones
    bool lastLink = false;                     // link state last reported in the system log
    int64_t upSince = 0;                       // base clock the link came up, when up
    int64_t upSeconds = 0;                     // link-up seconds before upSince
};

struct Vlan {
    std::string name;
    int64_t createdAt = 0;
};

struct Group {
    int role = ROLE_NONE;
    PortSet members{};
};

struct StaticMac {
    Mac mac{};
    uint32_t vid = 1;
    PortSet ports{};
};

struct User {
    std::string name;
    std::string crypt;  // encrypted password (see password.cpp)
    uint32_t privilege = 1;
    uint32_t kind = 1;
};

struct Partition {
    std::string version;
    uint64_t size = 0;
    std::string sha256;
    uint32_t crc32 = 0;     // of the image's payload
    int64_t writtenAt = 0;  // wall clock of the last write
};

// The site the switch sits in: the network of its management address, and the
// uplink through which the cloud is reached with what its partner accepts.
// While the switch's configuration does not fit it, the cloud is out of reach
// (siteCutOffReason).
struct Site {
    uint32_t network = 0;  // with mask: the network a static address must lie in; mask 0: any
    uint32_t mask = 0;
    uint32_t router = 0;       // the gateway a static configuration must name; 0: any
    bool dhcpServer = true;    // a DHCP server answers (with the lease of the network settings)
    uint32_t uplink = 17;      // wire number of the port the cloud is reached through
    uint32_t vlan = 1;         // the VLAN the partner carries the switch's management traffic in
    bool tagged = false;       // the partner sends and takes that VLAN tagged
    bool aggregation = false;  // the partner's end is an aggregation group
    bool forcedSpeed = false;  // the partner takes a forced speed (else it only negotiates)
    std::string outage;        // a script's cut of the site's own link to the cloud; empty: none
};

struct State {
    // Cloud configuration record: the fields the agent knows and the bytes it preserves.
    std::string cloudUrl;
    uint32_t cloudPort = 8765, cloudFrequency = 60;
    std::array<uint8_t, 12> cloudReserved{};  // offsets 264-267, then 272-279
    // Identity.
    bool beta = false;
    std::string platformName;
    Mac mac{};
    std::map<std::string, std::string> sysinfo;  // "sn", "part0timestamp", ...
    // Network and system settings.
    std::string systemName;
    uint32_t ip = 0, mask = 0, gateway = 0, dns1 = 0, dns2 = 0;
    bool dhcp = false;
    uint32_t leaseIp = 0, leaseMask = 0, leaseGateway = 0, leaseDns1 = 0, leaseDns2 = 0;
    uint32_t mgmtVlan = 1;
    std::array<User, LOCAL_USER_SLOTS> users;  // 0 the administrator
    std::string passwordKey;                   // key of the password encryption (env overrides)
    std::string pendingPassword;  // "newAdminPassword" of a scripted state, encrypted on load; never saved
    // Time.
    int32_t tzOffset = 0;
    uint32_t tzIndex = 0;
    bool dlsEnabled = false;
    uint32_t dlsShift = 60;
    int64_t clockOffset = 0;  // wall clock = base clock + offset
    int64_t clockPinned = 0;  // base clock frozen at this value when non-zero
    int64_t bootTime = 0;     // base clock of the last start
    uint32_t bootCount = 1;
    // Switching.
    std::array<Port, kLogicalPorts> ports;
    std::map<uint32_t, Vlan> vlans;
    uint32_t defaultVlan = 1;
    std::array<Group, TRUNK_GROUP_NUM> groups;
    std::array<bool, STATIC_MAC_SLOTS> staticUsed{};
    std::array<StaticMac, STATIC_MAC_SLOTS> staticMacs;
    std::map<uint32_t, int64_t> macFlushedAt;  // VLAN id -> base clock of the last clear
    int64_t macFlushedAllAt = 0;
    uint32_t macLearnPerSecond = 50;  // addresses a port learns per second; 0: all at once
    // PoE and board.
    uint32_t poeBudget = 1500;  // 0.1 W
    uint32_t poeGuardBand = 70;
    double temperature = 38.5;
    // Firmware.
    uint32_t currentPartition = 0;
    std::array<Partition, 2> partitions;
    uint32_t tftpPort = 69;
    std::string trustedKey;  // hex of the Ed25519 public key images must be signed with
    Site site;
};

// Why the switch, configured as it is, cannot reach the cloud through its
// site ("the uplink port 17 is disabled"); empty when it can.
std::string siteCutOffReason(const State& s);

// ---- Clock -------------------------------------------------------------------
// The base clock drives everything that moves with time (uptime, counters, PoE
// draw, learning); it is the host's UTC seconds unless the state pins it. The
// wall clock the switch reports is the base clock plus the offset that
// setSystemClock moves.
int64_t baseNow(const State& s);
int64_t wallNow(const State& s);

// ---- Access ------------------------------------------------------------------
// One platform call: takes the model lock for its lifetime, brings the model up
// to date with the files, looks up a configured fault (fault(): the call
// returns it itself), and on destruction
// persists a changed model and appends the journal line.
class SimCall {
   public:
    SimCall(const char* name, bool statusCall = true);
    ~SimCall();
    SimCall(const SimCall&) = delete;
    SimCall& operator=(const SimCall&) = delete;

    // Non-zero when faults.json makes this call fail; the call returns it at once.
    int fault() const { return fault_; }
    const State& st() const;
    State& mut();  // marks the model changed
    // Makes the key and the accounts' passwords if they are missing; every call
    // that reads or writes a password (or the key) calls it first.
    void needSecrets();

    SimCall& arg(const char* key, int64_t value);
    SimCall& arg(const char* key, const char* text);  // null written as null
    SimCall& argSecret(const char* key);              // "***" in place of a secret
    SimCall& argRaw(const char* key, const std::string& json);
    // Saves a changed model, then records the status result and returns it:
    // E_FILE in place of 0 when the change could not be saved (it is undone).
    int finish(int result);
    void value(int64_t value);  // records the value of a _ret call
    // A getter calls this after filling its record of size bytes: a planted
    // "size:" fault then writes that many bytes more, as a firmware whose
    // record is larger than the agent's would.
    void filled(void* record, size_t size) const;

   private:
    int persist(int result);
    std::unique_ptr<State> before_;  // the model before the first mut(), while unsaved
    int fault_ = 0;
    bool lost_ = false;      // "lost:" fault: changes are dropped, success reported
    size_t extraBytes_ = 0;  // "size:" fault
    bool status_;
    bool hasResult_ = false;
    bool changed_ = false;
    bool journal_ = false;
    int result_ = 0;
    std::string line_;
};

// Model access without journaling or faults, for tests and the seams: a copy of
// the current model, and a change that is persisted like a platform call's.
// Both hand out the whole state and therefore make its secrets first;
// readModel does not, for readers that need no password.
State snapshot();
void readModel(const std::function<void(const State&)>& body);
void updateModel(const std::function<void(State&)>& body);
// For the fuzz targets, whose every input would otherwise rewrite the state
// file: from keepInMemory on (for the rest of the process, rebind included)
// changes are kept in the model only, sim/state.json is neither written nor
// re-read, and faults.json stays as it was read. resetModel puts the model
// back to a snapshot at once, saving nothing.
void keepInMemory();
void resetModel(const State& state);

// ---- Model operations (caller holds the lock) -----------------------------------
State defaultState();
// Makes the missing secrets (key, account passwords) and encrypts a scripted
// new administrator password; true when it changed the state. Called on first
// use of a password, not when a state is created.
bool fillSecrets(State& s);
bool isFront(uint32_t lport);
bool isGroupPort(uint32_t lport);
int groupOf(const State& s, uint32_t lport);  // -1 when in no group
// The logical port that carries a front port's VLAN and MAC state: its group's
// port while it is in a group, else itself.
uint32_t carrierPort(const State& s, uint32_t lport);

bool linkUp(const State& s, uint32_t lport, int64_t now);
uint32_t negotiatedSpeed(const State& s, uint32_t lport);
bool negotiatedFull(const State& s, uint32_t lport);
uint32_t poePowerDeciWatts(const State& s, uint32_t port, int64_t now);
uint32_t poeTotalDeciWatts(const State& s, int64_t now);
// Membership code of a port in a VLAN as the VLAN tables show it (a port in an
// aggregation group shows none: the group's port carries it), and the one its
// own settings give, group or not.
uint32_t membershipCode(const State& s, uint32_t lport, uint32_t vid);
uint32_t ownMembership(const State& s, uint32_t lport, uint32_t vid);
PortSet vlanMembers(const State& s, uint32_t vid, bool untaggedOnly);
bool vlanExists(const State& s, uint32_t vid);

struct MacRow {
    PortSet ports{};
    Mac mac{};
    uint32_t vid = 0;
    uint32_t flags = 0;
};
std::vector<MacRow> macTable(const State& s, int64_t now);
bool counterValue(const State& s, uint32_t lport, const std::string& key, int64_t now, uint64_t* out);

// Folds link changes into the model: appends "link up/down" lines to the system
// log for front ports whose link changed since it was last reported, and keeps
// the up-time accounting of the counters. Returns true when it changed the model.
bool settleLinks(State& s, int64_t now);
// Simulated restart: uptime, counters, learned addresses and links start anew.
void restartDevice(State& s);
void changeVlanConfig(State& s, uint32_t lport);  // learned addresses of the port start anew

// ---- Files and text helpers --------------------------------------------------------
std::string rootDir();  // the device root, without a trailing slash
// Resolves a device path and confirms it stays under the root; empty when not.
std::string confinedPath(const char* path);
// The same for a file about to be written: its folder must resolve under the
// root, and the file itself is never followed (the writer replaces a link at
// its name, or refuses to open it), so a link there is no reason to refuse.
std::string confinedTarget(const char* path);
// Replaces the file at dst (a confined path) with a copy of the regular file
// src, through a fresh temporary file; never writes through a link at dst.
bool copyFileOver(const std::string& src, const std::string& dst);
// Appends "SEV;Mon DD YYYY HH:MM:SS;TAG:message" to var/log/ram.log, stamped
// with the switch's local time at the given wall-clock moment.
void appendSystemLog(const State& s, int64_t wallTime, int severity, const char* tag,
                     const std::string& message);
bool inDaylightSaving(const struct tm& local);  // the switch's fixed rule (see docs)
std::string jsonEscape(const std::string& text);
std::string ipText(uint32_t ip);
bool parseIp(const char* text, uint32_t* ip);
std::string macText(const Mac& mac);
bool parseMac(const char* text, Mac* mac);
std::string localTimeText(const State& s);  // "YYYY-MM-DD HH:MM:SS"
// Puts the last contact with the service that many seconds in the past, as
// a silent service would (tests of the notification threads' silence rule).
void setLastContactAgo(int64_t seconds);

// Password storage (password.cpp).
std::string passwordKey(const State& s);
std::string encryptPassword(const std::string& key, const std::string& clear);
bool decryptPassword(const std::string& key, const std::string& crypt, std::string* clear);
std::string randomText(size_t length);

// State file (state_json.cpp).
std::string stateToJson(const State& s);
bool stateFromJson(const std::string& text, State* s, std::string* error);

// Writes etc/resolv.conf with the DHCP lease's servers while DHCP is on.
void syncResolvConf(const State& s);

// Firmware commands (device.cpp): the fault configured for a program name,
// whether the journal takes lines (so that one is built only then), and a
// finished journal line appended in call order.
int commandFault(const char* program);
bool journaling();
void journalLine(const std::string& line);

// Rebinds the simulator to the current device root and forgets the in-memory
// model, so the next call loads it from the root's sim/state.json.
void rebind(const std::string& root);

}  // namespace sim
