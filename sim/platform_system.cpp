// Platform calls of the device as a whole: cloud configuration, service
// contact, configuration save, identity, network and system settings,
// accounts and time.
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <charconv>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "linux/safe_file.h"
#include "platform/records.h"
#include "sim/sim.h"

using namespace sim;

namespace {

constexpr int kTzCount = kTimeZones;

// Joins the two parts of the timespec into whole milliseconds: 12 s and 345678901 ns give 12345.
// CLOCK_MONOTONIC is not moved by changes to the host's date, so differences between two readings
// stay true elapsed time.
int64_t monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Last contact with the service, in real (monotonic) time; until the first
// contact, the moment the process first asked.
std::atomic<int64_t>& lastActiveMs()
{
    // Initialised on the first call, whichever function makes it. The value is atomic because
    // setLastContactAgo() writes it without constructing a SimCall, that is, without the model
    // lock.
    static std::atomic<int64_t> last{monotonicMs()};
    return last;
}

}  // namespace

// Works by backdating the stored moment: after setLastContactAgo(90),
// sal_tarq_LastActive_timediff_get() counts up from 90. The moment is process memory outside
// State, so nothing is persisted.
void sim::setLastContactAgo(int64_t seconds)
{
    lastActiveMs() = monotonicMs() - seconds * 1000;
}

namespace {

// Accepts 1 to 255 ASCII letters, digits and hyphens, starting with a letter and not ending in a
// hyphen: "sw-1" passes, "1sw" and "sw-" do not. name must not be null; the length test comes
// first so that name[n - 1] is not evaluated for an empty name.
bool validSystemName(const char* name)
{
    size_t n = std::strlen(name);
    if (n == 0 || n > 255 || !std::isalpha(static_cast<unsigned char>(name[0])) || name[n - 1] == '-')
        return false;
    for (size_t i = 0; i < n; ++i) {
        // The cast matters because isalnum() is undefined for negative char values; the limit of
        // 127 then keeps the result ASCII whatever the locale says.
        unsigned char ch = static_cast<unsigned char>(name[i]);
        if (ch > 127 || !(std::isalnum(ch) || ch == '-')) return false;
    }
    return true;
}

bool hostAddress(uint32_t ip)
{
    return (ip >> 24) != 0 && (ip >> 24) != 127 && (ip >> 24) < 224;
}

// A mask is contiguous when its inverse is a run of low ones, which shares no bit with itself plus
// one. 0xffffff00 inverts to 0xff, and 0xff & 0x100 is 0; 0xff00ff00 inverts to 0x00ff00ff, and
// the test leaves 0x00ff0000, so it fails. The all-zero and all-one masks would pass that test and
// are excluded separately.
bool validMask(uint32_t mask)
{
    uint32_t inverted = ~mask;
    return mask != 0 && mask != 0xffffffffu && (inverted & (inverted + 1)) == 0;
}

}  // namespace

namespace sim {
// Rebuilds the whole file from the DNS pair that s.dhcp selects, so callers must update the state
// before calling. A zero address gives no line, and two zeros still replace the file, with empty
// text, so that old servers do not linger.
void syncResolvConf(const State& s)
{
    const std::string path = confinedTarget("/etc/resolv.conf");
    // An unresolvable target means nothing is written; the function has no result, so the calling
    // setter's status does not depend on it.
    if (path.empty()) return;
    uint32_t first = s.dhcp ? s.leaseDns1 : s.dns1, second = s.dhcp ? s.leaseDns2 : s.dns2;
    std::string text;
    if (first) text += "nameserver " + ipText(first) + "\n";
    if (second) text += "nameserver " + ipText(second) + "\n";
    replaceFile(path, text);
}
}  // namespace sim

extern "C" {

// ---- Cloud configuration and service contact ------------------------------------
int sal_sys_tarq_config_get(void* record280)
{
    SimCall c("sal_sys_tarq_config_get");
    // The fault is consulted before the arguments, so a configured fault wins even over a null
    // pointer. The setters that take a whole record test the pointer first instead, because they
    // read the record for the journal.
    if (c.fault()) return c.finish(c.fault());
    if (!record280) return c.finish(E_NULL);
    const State& s = c.st();
    auto* rec = static_cast<unsigned char*>(record280);
    // Clearing the record first supplies the URL's terminator and zeroes whatever bytes the fields
    // below do not cover.
    std::memset(rec, 0, TARQ_CONFIG_SIZE);
    // Copies at most URL_SIZE - 1 bytes, so a longer URL is cut and the field's last byte stays
    // zero.
    std::memcpy(rec + tarqcfg::URL, s.cloudUrl.data(), std::min(s.cloudUrl.size(), tarqcfg::URL_SIZE - 1));
    recSet<uint32_t>(rec, tarqcfg::PORT, s.cloudPort);
    recSet<uint32_t>(rec, tarqcfg::FREQUENCY, s.cloudFrequency);
    // The 12 preserved bytes sit in two places in the record: the first 4 at offset 264, the other
    // 8 at 272, with BETA written separately. sal_sys_tarq_config_set() splits them the same way,
    // so a get followed by a set returns them unchanged.
    std::memcpy(rec + 264, s.cloudReserved.data(), 4);
    recSet<uint32_t>(rec, tarqcfg::BETA, s.beta ? 1 : 0);
    std::memcpy(rec + 272, s.cloudReserved.data() + 4, 8);
    c.filled(rec, TARQ_CONFIG_SIZE);
    return c.finish(0);
}

int sal_sys_tarq_config_set(const void* record280)
{
    SimCall c("sal_sys_tarq_config_set");
    if (!record280) return c.finish(E_NULL);
    const auto* rec = static_cast<const unsigned char*>(record280);
    // The bounded length allows a URL field without a terminator: reading stops after URL_SIZE - 1
    // bytes, which is also the most the getter can return.
    std::string url(reinterpret_cast<const char*>(rec),
                    strnlen(reinterpret_cast<const char*>(rec), tarqcfg::URL_SIZE - 1));
    uint32_t frequency = recGet<uint32_t>(rec, tarqcfg::FREQUENCY);
    // Arguments are recorded before the fault and range checks so that the journal shows them for
    // refused calls too.
    c.arg("url", url.c_str()).arg("port", recGet<uint32_t>(rec, tarqcfg::PORT)).arg("frequency", frequency);
    if (c.fault()) return c.finish(c.fault());
    // 86400 itself is accepted and 86401 is refused. The check stands before mut(), which marks
    // the model changed, so a refused record causes no save.
    if (frequency > 86400) return c.finish(E_INVALID);
    State& s = c.mut();
    s.cloudUrl = url;
    s.cloudPort = recGet<uint32_t>(rec, tarqcfg::PORT);
    s.cloudFrequency = frequency;
    s.beta = recGet<uint32_t>(rec, tarqcfg::BETA) != 0;
    std::memcpy(s.cloudReserved.data(), rec + 264, 4);
    std::memcpy(s.cloudReserved.data() + 4, rec + 272, 8);
    return c.finish(0);
}

int sal_tarq_LastActive_set(void)
{
    SimCall c("sal_tarq_LastActive_set");
    if (c.fault()) return c.finish(c.fault());
    // Restarts the count that sal_tarq_LastActive_timediff_get() reports. The model is not
    // touched, so finish() has no change to save.
    lastActiveMs() = monotonicMs();
    return c.finish(0);
}

int sal_tarq_LastActive_timediff_get(uint32_t* seconds)
{
    SimCall c("sal_tarq_LastActive_timediff_get");
    if (c.fault()) return c.finish(c.fault());
    // The difference below is divided down to whole seconds, so 1999 ms reads as 1. With no
    // contact yet, the count runs from the first use of lastActiveMs(), which may be this very
    // call.
    if (!seconds) return c.finish(E_NULL);
    *seconds = uint32_t((monotonicMs() - lastActiveMs()) / 1000);
    c.arg("seconds", *seconds);
    return c.finish(0);
}

// ---- Configuration save ------------------------------------------------------------
int sal_sys_backupConfig_sync(int flags)
{
    SimCall c("sal_sys_backupConfig_sync");
    c.arg("flags", flags);
    if (c.fault()) return c.finish(c.fault());
    // Only the log line is produced here: the setters already persist their changes in their own
    // finish(), and flags is merely journaled. The stamp uses the wall clock, because the log
    // shows the switch's reported time and not the base clock.
    appendSystemLog(c.st(), wallNow(c.st()), 5, "%SYS-5-CONFIG",
                    "Running configuration saved to startup configuration");
    return c.finish(0);
}

// ---- Identity ---------------------------------------------------------------------------
int sal_filter_ver_get(uint32_t version, char* text128)
{
    SimCall c("sal_filter_ver_get");
    c.arg("version", version);
    if (c.fault()) return c.finish(c.fault());
    if (!text128) return c.finish(E_NULL);
    // "v" and four numbers of 0-255: at most 16 characters, by hand (snprintf
    // cost more than the rest of the call).
    char* p = text128;
    *p++ = 'v';
    for (int shift = 24; shift >= 0; shift -= 8) {
        p = std::to_chars(p, text128 + TEXT_BUFFER_SIZE, (version >> shift) & 255).ptr;
        if (shift) *p++ = '.';
    }
    *p = '\0';
    return c.finish(0);
}

int sal_sys_boardConf_get(void* record)
{
    SimCall c("sal_sys_boardConf_get");
    if (c.fault()) return c.finish(c.fault());
    if (!record) return c.finish(E_NULL);
    auto* rec = static_cast<unsigned char*>(record);
    std::memset(rec, 0, BOARD_CONF_SIZE);
    recSet<uint32_t>(rec, 0, 0x7716);
    recSet<uint32_t>(rec, 4, kFrontPorts);
    recSet<uint32_t>(rec, 8, kPoePorts);
    const std::string& name = c.st().platformName;
    // The platform name may use the rest of the record less one byte, which stays zero from the
    // memset and terminates a name that had to be cut.
    std::memcpy(rec + boardconf::PLATFORM_NAME, name.data(),
                std::min(name.size(), BOARD_CONF_SIZE - boardconf::PLATFORM_NAME - 1));
    c.filled(rec, BOARD_CONF_SIZE);
    return c.finish(0);
}

int sal_sys_sysinfoVar_get(const char* key, char* value128)
{
    SimCall c("sal_sys_sysinfoVar_get");
    c.arg("key", key);
    if (c.fault()) return c.finish(c.fault());
    if (!key || !value128) return c.finish(E_NULL);
    auto it = c.st().sysinfo.find(key);
    if (it == c.st().sysinfo.end()) return c.finish(E_SYSINFO_KEY);
    // Cut to the buffer as snprintf would, without its formatting.
    const size_t n = std::min(it->second.size(), TEXT_BUFFER_SIZE - 1);
    std::memcpy(value128, it->second.data(), n);
    value128[n] = '\0';
    return c.finish(0);
}

int sal_sys_sysinfoVar_set(const char* key, const char* value)
{
    SimCall c("sal_sys_sysinfoVar_set");
    c.arg("key", key).arg("value", value);
    if (c.fault()) return c.finish(c.fault());
    if (!key || !value) return c.finish(E_NULL);
    size_t n = std::strlen(key);
    // Keys are 1 to 31 letters, digits or underscores. The length is tested first, and the same
    // error code covers a bad length and a bad character.
    bool keyOk = n >= 1 && n <= 31 && std::all_of(key, key + n, [](char ch) {
                     return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
                 });
    if (!keyOk) return c.finish(E_SYSINFO_KEY);
    // 127 characters plus the terminator fill the 128-byte buffer that sal_sys_sysinfoVar_get() is
    // given. An empty value is allowed, and an existing key is overwritten.
    if (std::strlen(value) > 127) return c.finish(E_TOO_LONG);
    c.mut().sysinfo[key] = value;
    return c.finish(0);
}

int sal_sys_macAddr_get(uint8_t mac[6])
{
    SimCall c("sal_sys_macAddr_get");
    if (c.fault()) return c.finish(c.fault());
    if (!mac) return c.finish(E_NULL);
    std::memcpy(mac, c.st().mac.data(), 6);
    return c.finish(0);
}

// ---- Network and system settings -------------------------------------------------------
int sal_sys_systemName_get(char* name256)
{
    SimCall c("sal_sys_systemName_get");
    if (c.fault()) return c.finish(c.fault());
    if (!name256) return c.finish(E_NULL);
    std::snprintf(name256, SYSTEM_NAME_SIZE, "%s", c.st().systemName.c_str());
    return c.finish(0);
}

int sal_sys_systemName_set(const char* name)
{
    SimCall c("sal_sys_systemName_set");
    // Journaled ahead of the null check; arg() accepts a null text.
    c.arg("name", name);
    if (c.fault()) return c.finish(c.fault());
    if (!name) return c.finish(E_NULL);
    if (!validSystemName(name)) return c.finish(E_SYSTEM_NAME);
    c.mut().systemName = name;
    return c.finish(0);
}

int sal_sys_dhcp_get(uint32_t* enabled)
{
    SimCall c("sal_sys_dhcp_get");
    if (c.fault()) return c.finish(c.fault());
    if (!enabled) return c.finish(E_NULL);
    *enabled = c.st().dhcp ? 1 : 0;
    return c.finish(0);
}

// Turning DHCP on takes the lease's address, mask and gateway at once (the
// simulated DHCP server always answers) and its DNS servers for the resolver.
int sal_sys_dhcp_set(uint32_t enabled)
{
    SimCall c("sal_sys_dhcp_set");
    c.arg("enabled", enabled);
    if (c.fault()) return c.finish(c.fault());
    if (enabled > 1) return c.finish(E_INVALID);
    State& s = c.mut();
    // Only the change from off to on copies the lease, so repeating the call with 1 leaves the
    // current addresses alone. Switching off restores nothing: the address, mask and gateway in
    // force stay as they are.
    if (enabled && !s.dhcp) {
        s.ip = s.leaseIp;
        s.mask = s.leaseMask;
        s.gateway = s.leaseGateway;
    }
    s.dhcp = enabled != 0;
    // Must follow the assignment to s.dhcp, which decides whether the lease's servers or the
    // static ones are written.
    syncResolvConf(s);
    return c.finish(0);
}

int sal_sys_ip_get(uint32_t* ip, uint32_t* mask)
{
    SimCall c("sal_sys_ip_get");
    if (c.fault()) return c.finish(c.fault());
    if (!ip || !mask) return c.finish(E_NULL);
    *ip = c.st().ip;
    *mask = c.st().mask;
    return c.finish(0);
}

int sal_sys_ip_set(uint32_t ip, uint32_t mask)
{
    SimCall c("sal_sys_ip_set");
    c.arg("ip", ipText(ip).c_str()).arg("mask", ipText(mask).c_str());
    if (c.fault()) return c.finish(c.fault());
    if (!hostAddress(ip)) return c.finish(E_IP);
    if (!validMask(mask)) return c.finish(E_MASK);
    if ((ip & ~mask) == 0 || (ip & ~mask) == ~mask) return c.finish(E_IP);
    State& s = c.mut();
    s.ip = ip;
    s.mask = mask;
    return c.finish(0);
}

int sal_sys_gateway_get(uint32_t* gateway)
{
    SimCall c("sal_sys_gateway_get");
    if (c.fault()) return c.finish(c.fault());
    if (!gateway) return c.finish(E_NULL);
    *gateway = c.st().gateway;
    return c.finish(0);
}

// 0 means no gateway; any other gateway is a usable host of the switch's subnet.
int sal_sys_gateway_set(uint32_t gateway)
{
    SimCall c("sal_sys_gateway_set");
    c.arg("gateway", ipText(gateway).c_str());
    if (c.fault()) return c.finish(c.fault());
    const State& s = c.st();
    bool ok = gateway == 0 || (hostAddress(gateway) && (gateway & s.mask) == (s.ip & s.mask) &&
                               (gateway & ~s.mask) != 0 && (gateway & ~s.mask) != ~s.mask && gateway != s.ip);
    if (!ok) return c.finish(E_GATEWAY);
    c.mut().gateway = gateway;
    return c.finish(0);
}

int sal_sys_staticDns_get(uint32_t* dns1, uint32_t* dns2)
{
    SimCall c("sal_sys_staticDns_get");
    if (c.fault()) return c.finish(c.fault());
    // The values returned are the configured static servers even while DHCP is on and the resolver
    // file holds the lease's.
    if (!dns1 || !dns2) return c.finish(E_NULL);
    *dns1 = c.st().dns1;
    *dns2 = c.st().dns2;
    return c.finish(0);
}

int sal_sys_dns_set(uint32_t dns1, uint32_t dns2)
{
    SimCall c("sal_sys_dns_set");
    c.arg("dns1", ipText(dns1).c_str()).arg("dns2", ipText(dns2).c_str());
    if (c.fault()) return c.finish(c.fault());
    // Zero means the slot is unused, so it skips the address test; either slot may be empty.
    if ((dns1 && !hostAddress(dns1)) || (dns2 && !hostAddress(dns2))) return c.finish(E_DNS);
    State& s = c.mut();
    s.dns1 = dns1;
    s.dns2 = dns2;
    // While DHCP is on, the resolver file belongs to the lease and the new servers are only
    // stored. sal_sys_dhcp_set(0) writes them out later.
    if (!s.dhcp) syncResolvConf(s);
    return c.finish(0);
}

int sal_vlan_mgmtVid_get(uint32_t* vid)
{
    SimCall c("sal_vlan_mgmtVid_get");
    if (c.fault()) return c.finish(c.fault());
    if (!vid) return c.finish(E_NULL);
    *vid = c.st().mgmtVlan;
    return c.finish(0);
}

int sal_vlan_mgmtVid_set(uint32_t vid)
{
    SimCall c("sal_vlan_mgmtVid_set");
    c.arg("vid", vid);
    if (c.fault()) return c.finish(c.fault());
    // The VLAN has to exist already; this call does not create it.
    if (vid < 1 || vid > kMaxVid || !vlanExists(c.st(), vid)) return c.finish(E_MGMT_VLAN);
    c.mut().mgmtVlan = vid;
    return c.finish(0);
}

int sal_sys_adminCryptPassWD_get(char* crypt129)
{
    SimCall c("sal_sys_adminCryptPassWD_get");
    if (c.fault()) return c.finish(c.fault());
    if (!crypt129) return c.finish(E_NULL);
    // The encrypted password may not exist until a first use asks for it, so this precedes the
    // read. It follows the argument checks so that a refused call does not create secrets.
    c.needSecrets();
    std::snprintf(crypt129, CRYPT_SIZE, "%s", c.st().users[0].crypt.c_str());
    return c.finish(0);
}

int sal_sys_localUser_get(uint32_t index, void* record108)
{
    SimCall c("sal_sys_localUser_get");
    c.arg("index", index);
    if (c.fault()) return c.finish(c.fault());
    if (!record108) return c.finish(E_NULL);
    if (index >= c.st().users.size()) return c.finish(E_INVALID);
    c.needSecrets();
    const User& u = c.st().users[index];
    auto* rec = static_cast<unsigned char*>(record108);
    std::memset(rec, 0, LOCAL_USER_SIZE);
    std::memcpy(rec + localuser::NAME, u.name.data(), std::min(u.name.size(), localuser::NAME_SIZE - 1));
    // Unlike the name, which is cut to fit, an encrypted password that does not fit with its
    // terminator is left out and the field stays zero: part of it would be a different, useless
    // value.
    if (u.crypt.size() < localuser::PASSWORD_SIZE)
        std::memcpy(rec + localuser::PASSWORD, u.crypt.data(), u.crypt.size());
    recSet<uint32_t>(rec, localuser::PRIVILEGE, u.privilege);
    recSet<uint32_t>(rec, localuser::KIND, u.kind);
    c.filled(rec, LOCAL_USER_SIZE);
    return c.finish(0);
}

// Takes the password in clear text, as the record carries it, and keeps only
// its encrypted form.
int sal_sys_localUser_addByIndex(uint32_t index, sys_userInfo_t record)
{
    SimCall c("sal_sys_localUser_addByIndex");
    // The limit is the full NAME_SIZE, not one less, so a name without a terminator comes out
    // NAME_SIZE long and is refused below instead of being silently shortened.
    std::string name(
        reinterpret_cast<const char*>(record.bytes + localuser::NAME),
        strnlen(reinterpret_cast<const char*>(record.bytes + localuser::NAME), localuser::NAME_SIZE));
    std::string clear(
        reinterpret_cast<const char*>(record.bytes + localuser::PASSWORD),
        strnlen(reinterpret_cast<const char*>(record.bytes + localuser::PASSWORD), localuser::PASSWORD_SIZE));
    // Wipes the clear text from this function's by-value copy of the record once it has been
    // extracted; the caller's record is unaffected. OPENSSL_cleanse() is used because an ordinary
    // memset of memory not read again may be optimised away.
    OPENSSL_cleanse(record.bytes + localuser::PASSWORD, localuser::PASSWORD_SIZE);
    c.arg("index", index).arg("name", name.c_str()).argSecret("password");
    // From here on, failures are collected in result instead of returning early, so that every
    // path reaches the wipe of clear at the end.
    int result = 0;
    if (c.fault()) {
        result = c.fault();
    } else if (index >= c.st().users.size()) {
        result = E_INVALID;
    } else if (name.empty() || name.size() >= localuser::NAME_SIZE ||
               !std::all_of(name.begin(), name.end(),
                            [](char ch) { return ch > 0x20 && ch < 0x7f && ch != '"'; })) {
        // Reached for an empty or overlong name, or one containing a space, a control character, a
        // double quote or a non-ASCII byte.
        result = E_USER_NAME;
    } else if (clear.size() < 4 || clear.size() > 32) {
        result = E_PASSWORD;
    } else {
        for (size_t i = 0; i < c.st().users.size(); ++i) {
            // Names are unique across the slots. The slot being written is skipped, so an account
            // can be updated under its present name.
            if (i != index && c.st().users[i].name == name) result = E_EXISTS;
        }
    }
    if (result == 0) {
        // Needed before passwordKey() below, since the key may not have been made yet. Running it
        // only after the checks keeps refused calls from changing the model.
        c.needSecrets();
        State& s = c.mut();
        User& u = s.users[index];
        u.name = name;
        u.crypt = encryptPassword(passwordKey(s), clear);
        u.privilege = recGet<uint32_t>(record.bytes, localuser::PRIVILEGE);
        u.kind = recGet<uint32_t>(record.bytes, localuser::KIND);
    }
    OPENSSL_cleanse(clear.data(), clear.size());
    return c.finish(result);
}

// ---- Time -------------------------------------------------------------------------------
namespace {

// Shared by sal_sys_time_set() and sal_sys_dls_convert(), so both accept exactly the same records.
// Limits are inclusive: offsets -720 and 840 and a shift of 180 pass, and with 37 zones the index
// runs from 0 to 36.
bool validTimeRecord(const unsigned char* rec)
{
    int32_t offset = recGet<int32_t>(rec, systime::TZ_OFFSET);
    uint32_t index = recGet<uint32_t>(rec, systime::TZ_INDEX);
    uint32_t flag = recGet<uint32_t>(rec, systime::DLS_FLAG);
    uint16_t shift = recGet<uint16_t>(rec, systime::DLS_SHIFT);
    return offset >= -720 && offset <= 840 && index < uint32_t(kTzCount) && flag <= 1 && shift <= 180;
}

}  // namespace

int sal_sys_time_get(void* record344)
{
    SimCall c("sal_sys_time_get");
    if (c.fault()) return c.finish(c.fault());
    if (!record344) return c.finish(E_NULL);
    const State& s = c.st();
    auto* rec = static_cast<unsigned char*>(record344);
    std::memset(rec, 0, SYS_TIME_SIZE);
    // The zone name is not stored but looked up on each read; sal_sys_time_set() ignores the name
    // in its record. An index outside the table borrows the name of entry 0, while TZ_INDEX below
    // still reports the stored index.
    std::snprintf(reinterpret_cast<char*>(rec), 64, "%s",
                  tz_info[s.tzIndex < uint32_t(kTzCount) ? s.tzIndex : 0].name);
    recSet<int32_t>(rec, systime::TZ_OFFSET, s.tzOffset);
    recSet<uint32_t>(rec, systime::TZ_INDEX, s.tzIndex);
    recSet<uint32_t>(rec, systime::DLS_FLAG, s.dlsEnabled ? 1 : 0);
    recSet<uint16_t>(rec, systime::DLS_SHIFT, uint16_t(s.dlsShift));
    c.filled(rec, SYS_TIME_SIZE);
    return c.finish(0);
}

int sal_sys_time_set(void* record344)
{
    SimCall c("sal_sys_time_set");
    if (!record344) return c.finish(E_NULL);
    auto* rec = static_cast<unsigned char*>(record344);
    c.arg("offset", recGet<int32_t>(rec, systime::TZ_OFFSET))
        .arg("zoneIndex", recGet<uint32_t>(rec, systime::TZ_INDEX))
        .arg("dls", recGet<uint32_t>(rec, systime::DLS_FLAG))
        .arg("dlsShift", recGet<uint16_t>(rec, systime::DLS_SHIFT));
    if (c.fault()) return c.finish(c.fault());
    // The record is accepted or refused as a whole, before any field is stored.
    if (!validTimeRecord(rec)) return c.finish(E_TIME);
    State& s = c.mut();
    s.tzOffset = recGet<int32_t>(rec, systime::TZ_OFFSET);
    s.tzIndex = recGet<uint32_t>(rec, systime::TZ_INDEX);
    s.dlsEnabled = recGet<uint32_t>(rec, systime::DLS_FLAG) != 0;
    s.dlsShift = recGet<uint16_t>(rec, systime::DLS_SHIFT);
    return c.finish(0);
}

int sal_sys_tzEntryNum_ret(void)
{
    // The return value is a count and not a status, hence the false argument and value() in place
    // of finish(). No fault is consulted.
    SimCall c("sal_sys_tzEntryNum_ret", false);
    c.value(kTzCount);
    return kTzCount;
}

int sal_sys_dls_convert(void* record344)
{
    SimCall c("sal_sys_dls_convert");
    if (c.fault()) return c.finish(c.fault());
    if (!record344) return c.finish(E_NULL);
    // Only checks the record; its contents are neither altered nor stored.
    return c.finish(validTimeRecord(static_cast<unsigned char*>(record344)) ? 0 : E_TIME);
}

int sal_sys_isDLS_check(void* record344, struct tm when, uint32_t* inDaylightSaving)
{
    SimCall c("sal_sys_isDLS_check");
    // struct tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is
    // journaled as year 2024, month 1.
    c.arg("year", when.tm_year + 1900)
        .arg("month", when.tm_mon + 1)
        .arg("day", when.tm_mday)
        .arg("hour", when.tm_hour);
    if (c.fault()) return c.finish(c.fault());
    if (!record344 || !inDaylightSaving) return c.finish(E_NULL);
    // Rejects out-of-range fields before the rule is applied. The answer depends on when alone:
    // the record is required to be non-null but is not read. The output parameter hides the
    // function of the same name, so the call below needs its sim:: prefix.
    if (when.tm_mon < 0 || when.tm_mon > 11 || when.tm_mday < 1 || when.tm_mday > 31 || when.tm_hour < 0 ||
        when.tm_hour > 23)
        return c.finish(E_TIME);
    *inDaylightSaving = sim::inDaylightSaving(when) ? 1 : 0;
    c.arg("inDaylightSaving", *inDaylightSaving);
    return c.finish(0);
}

int sal_vondo_curtimestrT2_get(char* text32)
{
    SimCall c("sal_vondo_curtimestrT2_get");
    if (c.fault()) return c.finish(c.fault());
    if (!text32) return c.finish(E_NULL);
    std::snprintf(text32, TIME_TEXT_SIZE, "%s", localTimeText(c.st()).c_str());
    return c.finish(0);
}

int sal_vondo_uptimestrT2_get(char* text128)
{
    SimCall c("sal_vondo_uptimestrT2_get");
    if (c.fault()) return c.finish(c.fault());
    if (!text128) return c.finish(E_NULL);
    // The base clock can be pinned to a value earlier than bootTime; the lower bound of 0 keeps
    // the text from showing negative parts.
    int64_t up = std::max<int64_t>(0, baseNow(c.st()) - c.st().bootTime);
    // Days are not wrapped, while the other parts are reduced to their range: 93784 seconds gives
    // "1 days 02:03:04".
    std::snprintf(text128, TEXT_BUFFER_SIZE, "%lld days %02lld:%02lld:%02lld",
                  static_cast<long long>(up / 86400), static_cast<long long>(up / 3600 % 24),
                  static_cast<long long>(up / 60 % 60), static_cast<long long>(up % 60));
    return c.finish(0);
}

}  // extern "C"
