// General platform calls: error texts, exported tables, text conversions and
// the validity rules of the simulated platform (docs/simulator.md).
#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "sim/md5.h"
#include "sim/sim.h"

using namespace sim;

namespace {

// Entry points with C linkage that look up error texts, convert and check text, copy files, hash
// and decrypt, along with two constant tables. Each call opens a SimCall and goes one of two ways.
// Functions whose names end in _ret pass false to it, check no fault and return their answer
// directly. The others return a result code through finish, and they test for an injected fault
// before the parameters, so a fault wins over a null argument. Only password decryption reads the
// simulated state; the rest depend on their arguments and on constants, apart from the file copy,
// which works on the disk.
struct ErrorText {
    int code;
    const char* text;
};

// Searched from the top by sys_errStr_ret, so the order is free, but a second row with the same
// code would never be reached.
constexpr ErrorText kErrorTexts[] = {
    {E_INVALID, "Invalid parameter"},
    {E_NULL, "Missing parameter"},
    {E_NOT_FOUND, "Entry not found"},
    {E_EXISTS, "Entry already exists"},
    {E_TABLE_FULL, "Table is full"},
    {E_PORT, "Port number out of range"},
    {E_VID, "VLAN ID out of range (1-4094)"},
    {E_NO_VLAN, "VLAN does not exist"},
    {E_DEFAULT_VLAN, "The default VLAN cannot be deleted"},
    {E_PORT_MODE, "Not allowed in the port's VLAN mode"},
    {E_FILE, "File operation failed"},
    {E_PATH, "Path is outside the device file system"},
    {E_IMAGE, "Invalid firmware image"},
    {E_PARTITION, "Firmware partition out of range"},
    {E_SYSINFO_KEY, "Unknown system information key"},
    {E_SYSTEM_NAME, "Invalid system name"},
    {E_IP, "Invalid IP address"},
    {E_MASK, "Invalid subnet mask"},
    {E_GATEWAY, "Invalid default gateway"},
    {E_DNS, "Invalid DNS server address"},
    {E_TOO_LONG, "Text is too long"},
    {E_PORT_DESC, "Invalid port description"},
    {E_SPEED, "Invalid speed setting for this port"},
    {E_DUPLEX, "Invalid duplex setting for this port"},
    {E_NOT_POE, "Port does not support PoE"},
    {E_POE_VALUE, "Invalid PoE setting"},
    {E_NO_NEIGHBOUR, "No LLDP neighbour at this index"},
    {E_USER_NAME, "Invalid user name"},
    {E_PASSWORD, "Invalid password"},
    {E_DECRYPT, "Stored password cannot be decrypted"},
    {E_TIME, "Invalid time setting"},
    {E_MGMT_VLAN, "Invalid management VLAN"},
    {E_GROUP, "Link aggregation group out of range"},
    {E_OTHER_GROUP, "Port is a member of another link aggregation group"},
    {E_MAC, "Invalid MAC address"},
    {E_VLAN_NAME, "Invalid VLAN name"},
    {E_POE_OFF, "PoE is disabled on this port"},
    {E_DELIMITER, "Malformed text: delimiter missing"},
    {E_DOWNLOAD, "Firmware download failed"},
    {E_IMAGE_SIZE, "Firmware image too large"},
    {E_TRUNK_MEMBERS, "Too many ports in a link aggregation group (at most 8)"},
    {E_EMPTY, "Empty parameter"},
};

// True when text holds a character other than printable ASCII, or the double
// quote, which the running configuration uses to delimit texts.
bool hasNonPlainCharacter(const char* text)
{
    // Read as unsigned so that bytes from 0x80 up compare as large values where char is signed:
    // the UTF-8 byte 0xC3 is above 0x7e and is refused. Space and '~' pass, a tab does not, and an
    // empty text yields false. Null is not handled here; callers test for it first.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p < 0x20 || *p > 0x7e || *p == '"') return true;
    }
    return false;
}

}  // namespace

extern "C" {

// Offsets are minutes east of UTC, negative to the west: +05:45 is 5 * 60 + 45 = 345 and -03:30 is
// -210. Several rows share an offset (60, 120 and 480 occur twice), so an offset alone does not
// identify a row.
const tz_info_t tz_info[] = {
    {"(UTC-12:00) International Date Line West", -720},
    {"(UTC-11:00) Coordinated Universal Time-11", -660},
    {"(UTC-10:00) Hawaii", -600},
    {"(UTC-09:00) Alaska", -540},
    {"(UTC-08:00) Pacific Time (US & Canada)", -480},
    {"(UTC-07:00) Mountain Time (US & Canada)", -420},
    {"(UTC-06:00) Central Time (US & Canada)", -360},
    {"(UTC-05:00) Eastern Time (US & Canada)", -300},
    {"(UTC-04:00) Atlantic Time (Canada)", -240},
    {"(UTC-03:30) Newfoundland", -210},
    {"(UTC-03:00) Buenos Aires", -180},
    {"(UTC-02:00) Mid-Atlantic", -120},
    {"(UTC-01:00) Azores", -60},
    {"(UTC) Dublin, Edinburgh, Lisbon, London", 0},
    {"(UTC+01:00) Amsterdam, Berlin, Rome, Stockholm, Vienna", 60},
    {"(UTC+01:00) Brussels, Copenhagen, Madrid, Paris", 60},
    {"(UTC+02:00) Athens, Bucharest", 120},
    {"(UTC+02:00) Helsinki, Kyiv, Riga, Sofia, Tallinn, Vilnius", 120},
    {"(UTC+03:00) Istanbul, Moscow, Nairobi", 180},
    {"(UTC+03:30) Tehran", 210},
    {"(UTC+04:00) Abu Dhabi, Muscat", 240},
    {"(UTC+04:30) Kabul", 270},
    {"(UTC+05:00) Islamabad, Karachi, Tashkent", 300},
    {"(UTC+05:30) Chennai, Kolkata, Mumbai, New Delhi", 330},
    {"(UTC+05:45) Kathmandu", 345},
    {"(UTC+06:00) Astana, Dhaka", 360},
    {"(UTC+06:30) Yangon", 390},
    {"(UTC+07:00) Bangkok, Hanoi, Jakarta", 420},
    {"(UTC+08:00) Beijing, Hong Kong, Singapore, Taipei", 480},
    {"(UTC+08:00) Perth", 480},
    {"(UTC+09:00) Osaka, Sapporo, Tokyo, Seoul", 540},
    {"(UTC+09:30) Adelaide, Darwin", 570},
    {"(UTC+10:00) Brisbane, Canberra, Melbourne, Sydney", 600},
    {"(UTC+11:00) Solomon Islands, New Caledonia", 660},
    {"(UTC+12:00) Auckland, Wellington, Fiji", 720},
    {"(UTC+13:00) Nuku'alofa, Samoa", 780},
    {"(UTC+14:00) Kiritimati Island", 840},
};

// Adding or removing a row without changing kTimeZones stops the build here.
static_assert(sizeof(tz_info) / sizeof(tz_info[0]) == size_t(kTimeZones));

// Indexed by the syslog severity, 0 to 7: the 5 logged for a started download reads "Notice", the
// 3 for a failed one "Error".
const char text_severity[8][64] = {"Emergency", "Alert",  "Critical",      "Error",
                                   "Warning",   "Notice", "Informational", "Debug"};

const char* sys_errStr_ret(int code)
{
    SimCall c("sys_errStr_ret", false);
    c.arg("code", code);
    // The table goes first, so a code with its own text gets that text even if it lies in the
    // general range below. The returned texts are constants that the caller must not free.
    for (const ErrorText& e : kErrorTexts) {
        if (e.code == code) return e.text;
    }
    if (code == 0) return "Success";
    // Reached only by codes without a row. Both ends count: 2 and 517 get this text, while 1, 518
    // and negative codes fall through to the last one.
    if (code >= 2 && code <= 517) return "Operation failed on the switch platform";
    return "Unknown error";
}

int sys_logic_port_num_ret(void)
{
    SimCall c("sys_logic_port_num_ret", false);
    c.value(kLogicalPorts);
    return kLogicalPorts;
}

// Leading blanks, an optional sign, decimal digits up to the first other
// character; a minus negates modulo 2^32, an overflow saturates.
uint32_t sys_util_str2ul_ret(const char* text)
{
    SimCall c("sys_util_str2ul_ret", false);
    c.arg("text", text);
    // 64 bits wide so that one more digit cannot overflow before the clamp: the largest step is
    // 4294967295 * 10 + 9.
    uint64_t value = 0;
    bool negative = false;
    if (text) {
        while (*text == ' ' || *text == '\t')
            ++text;
        // The sign is consumed whichever it is, and only one is accepted: "--5" stops at the
        // second minus and gives 0.
        if (*text == '+' || *text == '-') negative = *text++ == '-';
        for (; *text >= '0' && *text <= '9'; ++text) {
            value = value * 10 + uint64_t(*text - '0');
            // Clamped after each digit, so "4294967296" and anything longer stay at 4294967295.
            if (value > UINT32_MAX) value = UINT32_MAX;
        }
    }
    // "-1" becomes 4294967295. Saturation comes before the negation, so "-4294967296" gives 1.
    // Null, an empty text and "abc" all give 0, which a caller cannot tell from a real "0".
    uint32_t result = negative ? uint32_t(0u - uint32_t(value)) : uint32_t(value);
    c.value(result);
    return result;
}

int sys_util_ip2Str(uint32_t ip, char* text16)
{
    SimCall c("sys_util_ip2Str");
    c.arg("ip", ip);
    if (c.fault()) return c.finish(c.fault());
    if (!text16) return c.finish(E_NULL);
    const std::string text = ipText(ip);  // at most 15 characters
    std::memcpy(text16, text.c_str(), text.size() + 1);
    return c.finish(0);
}

int sys_util_str2Ip(const char* text, uint32_t* ip)
{
    SimCall c("sys_util_str2Ip");
    c.arg("text", text);
    if (c.fault()) return c.finish(c.fault());
    if (!text || !ip) return c.finish(E_NULL);
    return c.finish(parseIp(text, ip) ? 0 : E_IP);
}

int sys_util_mac2Str(const uint8_t mac[6], char* text128)
{
    SimCall c("sys_util_mac2Str");
    if (c.fault()) return c.finish(c.fault());
    // The array parameter is really a pointer, so it can be null, and its length of 6 is the
    // caller's promise.
    if (!mac || !text128) return c.finish(E_NULL);
    Mac m{};
    std::memcpy(m.data(), mac, 6);
    c.arg("mac", macText(m).c_str());
    std::snprintf(text128, MAC_TEXT_SIZE, "%s", macText(m).c_str());
    return c.finish(0);
}

// Cuts off the text before the first delimiter and reports how far to advance. "10,20," with ','
// gives the token "10" and step 3, so the next call starts at "20,". A last item with no delimiter
// after it is an error, not a token.
int sys_util_getnext(const char* text, char delimiter, char* token, uint32_t tokenSize, uint32_t* step)
{
    SimCall c("sys_util_getnext");
    c.arg("text", text).arg("delimiter", std::string(1, delimiter).c_str());
    if (c.fault()) return c.finish(c.fault());
    if (!text || !token || !step || tokenSize == 0) return c.finish(E_NULL);
    const char* end = std::strchr(text, delimiter);
    // strchr finds the terminator when asked for '\0', so that delimiter needs its own test;
    // otherwise step would lead past the end of the text.
    if (delimiter == '\0' || !end) return c.finish(E_DELIMITER);
    size_t length = size_t(end - text);
    // Equality is refused too, to leave room for the terminator: a tokenSize of 4 holds at most 3
    // characters. A leading delimiter gives an empty token and step 1.
    if (length >= tokenSize) return c.finish(E_TOO_LONG);
    std::memcpy(token, text, length);
    token[length] = '\0';
    *step = uint32_t(length + 1);
    return c.finish(0);
}

int sys_util_namestrcpy(char* out40, const char* name)
{
    SimCall c("sys_util_namestrcpy");
    c.arg("name", name);
    if (c.fault()) return c.finish(c.fault());
    if (!out40) return c.finish(E_NULL);
    if (!name || !*name) return c.finish(E_EMPTY);
    // An overlong name is refused, not cut. The length is tested before the characters, so a name
    // failing both reports E_TOO_LONG.
    if (std::strlen(name) > 32) return c.finish(E_TOO_LONG);
    if (hasNonPlainCharacter(name)) return c.finish(E_VLAN_NAME);
    std::snprintf(out40, VLAN_NAME_SIZE, "%s", name);
    return c.finish(0);
}

// Refuses what cannot be a host's own address: 0.0.0.0/8, loopback 127/8,
// multicast 224/4 and the reserved 240/4 with the broadcast address.
int sal_util_ipv4addrValid_ret(uint32_t ip, int flags)
{
    SimCall c("sal_util_ipv4addrValid_ret", false);
    c.arg("ip", ipText(ip).c_str()).arg("flags", flags);
    uint32_t first = ip >> 24;
    int valid = first != 0 && first != 127 && first < 224;
    c.value(valid);
    return valid;
}

int sal_util_ipv4StrValidate_ret(const char* text, int flags)
{
    SimCall c("sal_util_ipv4StrValidate_ret", false);
    c.arg("text", text).arg("flags", flags);
    uint32_t ip = 0;
    int valid = parseIp(text, &ip) ? 1 : 0;
    c.value(valid);
    return valid;
}

int sal_util_ipv6StrValidate_ret(const char* text, int flags)
{
    SimCall c("sal_util_ipv6StrValidate_ret", false);
    c.arg("text", text).arg("flags", flags);
    unsigned char buf[16];
    // inet_pton returns 1 only for a well-formed address, so a prefix such as "/64" after it makes
    // the text invalid. Null is tested first because inet_pton would read through it.
    int valid = text && inet_pton(AF_INET6, text, buf) == 1 ? 1 : 0;
    c.value(valid);
    return valid;
}

int sal_util_isInValid_PortDes_ret(const char* description)
{
    SimCall c("sal_util_isInValid_PortDes_ret", false);
    c.arg("description", description);
    // The sense is inverted: 1 means unusable. Null is invalid, an empty description is valid, and
    // 127 characters is the longest accepted. The null test must stay first, since the other two
    // read the text.
    int invalid = !description || std::strlen(description) > 127 || hasNonPlainCharacter(description);
    c.value(invalid);
    return invalid;
}

int sal_util_file_copy(const char* from, const char* to)
{
    SimCall c("sal_util_file_copy");
    c.arg("from", from).arg("to", to);
    if (c.fault()) return c.finish(c.fault());
    std::string src = confinedPath(from), dst = confinedTarget(to);
    // An empty string from either helper means the path was refused; nothing has been copied by
    // then.
    if (src.empty() || dst.empty()) return c.finish(E_PATH);
    return c.finish(copyFileOver(src, dst) ? 0 : E_FILE);
}

int sal_util_md5_hash(const char* text, uint32_t length, char* digest64)
{
    SimCall c("sal_util_md5_hash");
    c.arg("length", length);
    if (c.fault()) return c.finish(c.fault());
    if (!text || !digest64) return c.finish(E_NULL);
    const auto md = md5Digest(text, length);
    // The 16 digest bytes become 32 hex digits. Each step writes two digits and a zero that the
    // next step overwrites, so the caller's buffer needs 33 bytes.
    for (size_t i = 0; i < md.size(); ++i)
        std::snprintf(digest64 + 2 * i, 3, "%02x", md[i]);
    return c.finish(0);
}

int sal_util_password_revDecrypt(const char* crypt, char* clear65)
{
    SimCall c("sal_util_password_revDecrypt");
    // Only the argument's name is passed, so the encrypted text itself does not reach the journal
    // from here.
    c.argSecret("crypt");
    if (c.fault()) return c.finish(c.fault());
    if (!crypt || !clear65) return c.finish(E_NULL);
    c.needSecrets();
    std::string clear;
    // On failure the caller's buffer is left untouched.
    if (!decryptPassword(passwordKey(c.st()), crypt, &clear)) return c.finish(E_DECRYPT);
    std::snprintf(clear65, CLEAR_PASSWORD_SIZE, "%s", clear.c_str());
    std::fill(clear.begin(), clear.end(), '\0');
    return c.finish(0);
}

}  // extern "C"
