// tarq-platform-check: the platform conformance kit. It makes the platform
// calls the agent makes, the way the agent makes them (the same declarations,
// record sizes and field offsets: platform/), and prints one line per call:
//
//   ok   sal_sys_time_get
//   FAIL sal_sys_time_get: wrote 8 bytes past the 344-byte record
//   skip sal_sys_time_set: a setting (run with --write)
//
// Read-only by default. With --write it also sets every setting it can set
// without cutting the switch off (network settings and PoE are written back
// with the values they have; the rest are changed, read back and restored).
// With --lab PORT GROUP (a switch on a bench) it also makes the calls a live
// switch must not see: VLAN membership and trunk sets, PoE settings and a
// power cycle on that unused front port, LACP and static aggregation in that
// free group, a scratch VLAN's address table cleared, and, with
// --firmware URL TARGET, a download to a scratch target that is never booted
// and a corrupted copy of it offered to the partition that does not boot,
// with --account NAME a scratch account's password changed and restored, and
// the removal of a static address that is not stored (a stored one could not
// be added back). It refuses a port with link (the uplink has link) or in a
// group, a group with members and the administrator's account, before it
// changes anything; everything it changes is restored. Restarts are never
// made.
// Exit status: 0 when every call kept the agent's expectations, 1 when one
// did not, 2 for a bad command line or a refused lab bench.
#include <openssl/crypto.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/platform.h"
#include "platform/records.h"

namespace {

// ---- What the agent expects of every call -------------------------------------
// A status call returns 0 or a platform code with a text (2..517); the image
// checks of a firmware write have two codes of their own.
constexpr int kFirstCode = 2, kLastCode = 517;
// The codes the agent tells apart (app/link_aggregation.cpp, app/validators.cpp).
constexpr int kGroupTooLarge = 386;
// Used by checkGeneral as the refusal expected when an empty name is copied. It lies inside
// kFirstCode..kLastCode, as does kGroupTooLarge, so refused() can print a text for either.
constexpr int kMissingText = 497;
// Guard bytes after every record and array: a platform whose record is larger
// than the agent's writes into them.
constexpr size_t kGuard = 64;
// Differs from the zeros that fill the record itself, so a platform that pads past the end with
// zeros still changes the guard and Buffer::intact sees it.
constexpr unsigned char kGuardByte = 0xC3;

// Everything the run learned about one call, however often it was made. main prints the first of
// the three that is not empty: problems make the line FAIL, a skip reason makes it skip, a note
// goes after ok, and with all three empty the line is a bare ok.
struct Finding {
    std::vector<std::string> problems;
    std::string skipped;  // why the call was not made
    std::string note;     // what was expected and got, for a call that kept it
};
// Keyed by the call's name. The map sorts its keys, so the report cannot walk it and still keep
// the sequence of the checks; the order vector below does that.
std::map<std::string, Finding> findings;
// Holds each key of the findings once, because entry() pushes a name only when it inserts it. Its
// size is the number of calls in the closing line, skipped ones included.
std::vector<std::string> order;  // names in the order they were first met

// The one way into the findings while the checks run: the first mention of a name makes an empty
// Finding, which by itself already prints as ok. The reference stays good while other names are
// added, since a map does not move its elements.
Finding& entry(const std::string& name)
{
    auto it = findings.find(name);
    if (it == findings.end()) {
        order.push_back(name);
        it = findings.emplace(name, Finding{}).first;
    }
    return it->second;
}

// Marks a call as made, which cancels an earlier skip but keeps earlier problems. With --lab and
// no --write, for example, main first marks sal_trunk_staticMember_set as skipped; labAggregation
// then calls it, and ok() comes here to take the skip reason away.
void seen(const std::string& name)
{
    entry(name).skipped.clear();
}

// Records one problem under the call's name. The attribute lets the compiler check the arguments
// against the format as it does for printf: the format is parameter 2 and its arguments start at
// 3.
__attribute__((format(printf, 2, 3))) void differs(const std::string& name, const char* format, ...)
{
    // A longer message is cut to 511 characters and its NUL, as vsnprintf never writes past the
    // size it is given.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    auto& problems = entry(name).problems;
    // A problem with the same text is kept once, so a call that returns the same code on every
    // port gives one entry. Texts that carry a port or a code number differ and are all kept.
    if (std::find(problems.begin(), problems.end(), text) == problems.end()) problems.emplace_back(text);
}

// What a call was asked and what it gave, printed after "ok".
void noted(const std::string& name, const std::string& text)
{
    std::string& note = entry(name).note;
    // Notes are joined with "; ", and a text the note already contains is left out, so a call
    // noted twice with the same outcome does not repeat itself.
    if (note.find(text) == std::string::npos) note += (note.empty() ? "" : "; ") + text;
}

// Gives the reason a call was not made. The reason lasts only until the call is made after all,
// when seen() clears it.
void skip(const std::string& name, const char* why)
{
    Finding& f = entry(name);
    // A problem already found outweighs the skip: the call was made at least once and must go on
    // showing as FAIL.
    if (f.problems.empty()) f.skipped = why;
}

// The platform may have no text for a code, and a null must not reach the %s of the messages, so a
// fixed text stands in for it.
const char* codeText(int code)
{
    const char* text = sys_errStr_ret(code);
    return text ? text : "no text";
}

// A status result the caller expected to be 0. True when it was.
bool ok(const char* name, int rc, const char* what = "")
{
    // The call counts as made whatever it returned; a failure then adds a problem, and a success
    // leaves the entry as it is.
    seen(name);
    if (rc == 0) return true;
    // Two kinds of failure are worded apart. A result of -1 or 1 lies outside 2..517 and is
    // reported as no platform code at all, while 386 is inside and is printed with the platform's
    // text for it.
    if (rc < kFirstCode || rc > kLastCode)
        differs(name, "%s%sreturned %d, not a platform code (%d..%d)", what, *what ? ": " : "", rc,
                kFirstCode, kLastCode);
    else
        differs(name, "%s%sreturned %d (%s)", what, *what ? ": " : "", rc, codeText(rc));
    // Callers chain on this result with && or return early, so that a record or value is examined
    // only after a call that claims to have filled it.
    return false;
}

// A status result the caller expected to be the given refusal.
void refused(const char* name, int rc, int expected, const char* what)
{
    // Here success is the failure: a result of 0 differs from the expected code and is reported.
    // It is printed as "success", since 0 is not one of the codes that have an error text.
    seen(name);
    if (rc != expected)
        differs(name, "%s: returned %d (%s), the agent expects %d (%s)", what, rc,
                rc ? codeText(rc) : "success", expected, codeText(expected));
}

// A zeroed buffer of size bytes followed by guard bytes.
struct Buffer {
    // Fills record and guard alike with the guard byte, then zeroes only the first size bytes in
    // the body. The kGuard bytes after them keep their value until the platform writes there.
    explicit Buffer(size_t size) : size(size), bytes(size + kGuard, kGuardByte)
    {
        std::fill_n(bytes.begin(), size, 0);
    }
    // Handed to the platform as if it were a plain record; the pointer stays valid for the life of
    // the Buffer, as the vector never changes its size after construction.
    unsigned char* data() { return bytes.data(); }
    // Reports writes past the end; true when there were none.
    bool intact(const char* name)
    {
        // Looks for the last changed guard byte from the far end backwards. For a 344-byte record
        // whose byte 351 was written, the scan stops with last at 8 and the message says 8 bytes
        // past the record. Untouched bytes before that one are counted too, as a larger record may
        // hold padding.
        size_t last = kGuard;
        while (last > 0 && bytes[size + last - 1] == kGuardByte)
            --last;
        if (last == 0) return true;
        differs(name, "wrote %zu bytes past the %zu-byte record", last, size);
        return false;
    }
    // Declared before bytes, so it is set first. It is the record's length without the guard,
    // which intact() needs to find where the guard begins.
    size_t size;
    std::vector<unsigned char> bytes;
};

// A text field must end within its bytes.
void terminated(const char* name, const void* record, size_t offset, size_t size, const char* field)
{
    // memchr looks at the field's own bytes and no further, so an unterminated field is found
    // without reading on into its neighbour. An empty text passes, its first byte being the NUL.
    if (!std::memchr(recText(record, offset), '\0', size))
        differs(name, "%s is not NUL-terminated within its %zu bytes", field, size);
}

// Both limits are included. The value and the limits must have one type for T to be deduced, which
// is why callers write 0u and 1u beside unsigned fields and name the type where a 16-bit field
// meets plain integers. The message widens all three to long long, so one format serves every
// integer type used here.
template <typename T>
void within(const char* name, const char* field, T value, T low, T high)
{
    if (value < low || value > high)
        differs(name, "%s is %lld, the agent expects %lld..%lld", field, (long long)value, (long long)low,
                (long long)high);
}

// An exact comparison, letter case included. Callers for which case does not matter, such as the
// MAC address text, compare for themselves.
void sameText(const char* name, const char* field, const char* got, const char* want)
{
    if (std::strcmp(got, want) != 0)
        differs(name, "%s is \"%s\", the agent expects \"%s\"", field, got, want);
}

// Set once, by checkGeneral, and read through frontPorts() by nearly all that follows. Until then
// it is 0 and frontPorts() is negative, so checkGeneral has to run before any port loop and before
// benchRefusal.
int logicalPorts = 0;
// The logical index space holds the front ports first and one port per aggregation group after
// them. With 36 logical ports and 8 groups, the front ports are 0..27 and the groups are 28..35;
// groupText counts on this order.
int frontPorts()
{
    return logicalPorts - TRUNK_GROUP_NUM;
}

// ---- General --------------------------------------------------------------------
void checkGeneral()
{
    seen("sys_logic_port_num_ret");
    logicalPorts = sys_logic_port_num_ret();
    // There must be at least one front port beside the groups, and each logical port needs a bit
    // of its own in a port set of PORT_SET_WORDS words of 32 bits.
    if (logicalPorts <= TRUNK_GROUP_NUM || logicalPorts > int(PORT_SET_WORDS * 32))
        differs("sys_logic_port_num_ret",
                "returned %d; the agent expects front ports plus the %d groups, at most %zu", logicalPorts,
                TRUNK_GROUP_NUM, PORT_SET_WORDS * 32);
    seen("sys_errStr_ret");
    // Every code ok() would accept as a platform code must have a text. The message names the
    // code, so each missing text gives a problem of its own.
    for (int code = kFirstCode; code <= kLastCode; ++code) {
        const char* text = sys_errStr_ret(code);
        if (!text || !*text) differs("sys_errStr_ret", "no text for code %d", code);
    }
    seen("sys_util_str2ul_ret");
    if (sys_util_str2ul_ret("4094") != 4094) differs("sys_util_str2ul_ret", "\"4094\" did not give 4094");
    char text[128] = {};
    if (ok("sys_util_ip2Str", sys_util_ip2Str(0xC0A80A01u, text)))
        sameText("sys_util_ip2Str", "0xC0A80A01", text, "192.168.10.1");
    uint32_t ip = 0;
    // The number is compared only after a status of 0; after a refusal, ok() has already recorded
    // the problem and ip holds nothing worth reporting.
    if (ok("sys_util_str2Ip", sys_util_str2Ip("192.168.10.1", &ip)) && ip != 0xC0A80A01u)
        differs("sys_util_str2Ip", "\"192.168.10.1\" gave 0x%08" PRIx32 ", the agent expects 0xC0A80A01", ip);
    // Not passed through ok(), because a refusal is the right answer here: three octets are no
    // address, and any code other than 0 will do.
    if (sys_util_str2Ip("192.168.10", &ip) == 0) differs("sys_util_str2Ip", "accepted \"192.168.10\"");
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    char macText[128] = {};
    if (ok("sys_util_mac2Str", sys_util_mac2Str(mac, macText)) &&
        strcasecmp(macText, "00:1a:2b:3c:4d:5e") != 0)
        differs("sys_util_mac2Str", "gave \"%s\", the agent expects \"00:1A:2B:3C:4D:5E\" in either case",
                macText);
    // The token buffer's size is handed over with it, and step receives how far to move on in the
    // text before asking for the next token.
    char token[16] = {};
    uint32_t step = 0;
    if (ok("sys_util_getnext", sys_util_getnext("10,20", ',', token, sizeof token, &step))) {
        sameText("sys_util_getnext", "the token of \"10,20\"", token, "10");
        // The step covers the token and its delimiter: two digits and the comma make 3, so the
        // next read would start at the 2 of "20". A platform that counted the token alone would
        // leave the caller standing on the comma.
        if (step != 3)
            differs("sys_util_getnext", "step over \"10,\" is %" PRIu32 ", the agent expects 3", step);
    }
    // The last item of a list has no delimiter after it, and the agent expects the call to say so
    // with a status other than 0.
    if (sys_util_getnext("10", ',', token, sizeof token, &step) == 0)
        differs("sys_util_getnext", "returned 0 for a text without the delimiter");
    // One call is checked both ways: a plain name must be taken, and an empty one must be refused
    // with exactly the missing-text code, as any other refusal would be reported to the user as
    // something else.
    char name40[40] = {};
    ok("sys_util_namestrcpy", sys_util_namestrcpy(name40, "guests"), "the name \"guests\"");
    refused("sys_util_namestrcpy", sys_util_namestrcpy(name40, ""), kMissingText, "an empty name");
    seen("sal_util_ipv4addrValid_ret");
    if (!sal_util_ipv4addrValid_ret(0xC0A80A01u, 0))
        differs("sal_util_ipv4addrValid_ret", "refused 192.168.10.1");
    if (sal_util_ipv4addrValid_ret(0xE0000001u, 0))
        differs("sal_util_ipv4addrValid_ret", "accepted 224.0.0.1");
    seen("sal_util_ipv4StrValidate_ret");
    // 1 for a valid text, as the firmware download's host check reads it.
    if (sal_util_ipv4StrValidate_ret("192.168.10.1", 1) != 1)
        differs("sal_util_ipv4StrValidate_ret", "did not return 1 for \"192.168.10.1\"");
    seen("sal_util_ipv6StrValidate_ret");
    if (sal_util_ipv6StrValidate_ret("2001:db8::1", 1) != 1)
        differs("sal_util_ipv6StrValidate_ret", "did not return 1 for \"2001:db8::1\"");
    seen("sal_util_isInValid_PortDes_ret");
    // The sense is reversed against the validators above: this call answers whether the
    // description is invalid, so 0 means that it is accepted.
    if (sal_util_isInValid_PortDes_ret("uplink to core") != 0)
        differs("sal_util_isInValid_PortDes_ret", "refused \"uplink to core\"");
    // The digest comes back as text, 32 hexadecimal digits and a NUL, so 33 of these 64 bytes are
    // used. The comparison is exact, so the digits must be in lower case.
    char digest[64] = {};
    if (ok("sal_util_md5_hash", sal_util_md5_hash("abc", 3, digest)))
        sameText("sal_util_md5_hash", "the digest of \"abc\"", digest, "900150983cd24fb0d6963f7d28e17f72");
}

// Checks the data the platform exports as plain arrays, with no status to look at. Only their
// contents can show that the agent's idea of an entry's layout is the platform's.
void checkTables()
{
    seen("sal_sys_tzEntryNum_ret");
    const int zones = sal_sys_tzEntryNum_ret();
    if (zones <= 0 || zones > 1000) differs("sal_sys_tzEntryNum_ret", "returned %d", zones);
    seen("tz_info");
    // The clamp keeps a count that was just reported from steering the walk: -1 would give no
    // turns, and 5000 would stop at 1000.
    for (int i = 0; i < std::clamp(zones, 0, 1000); ++i) {
        terminated("tz_info", &tz_info[i], 0, sizeof tz_info[i].name, "an entry's name");
        // From 12 hours behind UTC to 14 hours ahead, the range of zones in use: -12 * 60 is -720
        // and 14 * 60 is 840. An entry read with the wrong layout would soon fall outside it.
        within("tz_info", "an entry's offset (minutes)", tz_info[i].offsetMinutes, -720, 840);
    }
    seen("text_severity");
    for (const auto& text : text_severity)
        terminated("text_severity", text, 0, sizeof text, "a severity text");
    // The positions in the operation table that are checked. Each must hold a function, which is
    // then called on port 0.
    static const int slots[] = {1, 3, 9, 11, 13, 17, 19, 21, 23};
    seen("user_mibtbls");
    for (int slot : slots) {
        // The table pointer is tested before it is indexed, on every turn, so a missing table
        // gives one problem for each slot instead of a crash.
        if (!user_mibtbls[0].ops || !user_mibtbls[0].ops[slot]) {
            differs("user_mibtbls", "entry 0 has no operation in slot %d", slot);
            continue;
        }
        uint64_t value = 0;
        ok("user_mibtbls", user_mibtbls[0].ops[slot](0, &value), "slot on port 0");
    }
}

// ---- Records ---------------------------------------------------------------------
void checkCloudRecord()
{
    const char* name = "sal_sys_tarq_config_get";
    Buffer rec(TARQ_CONFIG_SIZE);
    // The pattern of all the record checks: the status first, then the guard, and the fields only
    // when both are good. A record of another size probably has its fields at other offsets, and
    // reading them would add misleading problems to the real one.
    if (!ok(name, sal_sys_tarq_config_get(rec.data())) || !rec.intact(name)) return;
    terminated(name, rec.data(), tarqcfg::URL, tarqcfg::URL_SIZE, "the server URL");
    within(name, "the status frequency", recGet<uint32_t>(rec.data(), tarqcfg::FREQUENCY), 0u, 86400u);
}

void checkTimeRecord()
{
    const char* name = "sal_sys_time_get";
    Buffer rec(SYS_TIME_SIZE);
    if (!ok(name, sal_sys_time_get(rec.data())) || !rec.intact(name)) return;
    within(name, "the zone offset (minutes)", recGet<int32_t>(rec.data(), systime::TZ_OFFSET), -720, 840);
    // The highest index is one less than the number of zones. Without the max, a count of 0 would
    // give -1, which as an unsigned number is 4294967295 and would let every index pass; with it
    // the limit is 0.
    within(name, "the zone index", recGet<uint32_t>(rec.data(), systime::TZ_INDEX), 0u,
           uint32_t(std::max(sal_sys_tzEntryNum_ret(), 1) - 1));
    within(name, "the daylight-saving flag", recGet<uint32_t>(rec.data(), systime::DLS_FLAG), 0u, 1u);
    // The type is named because the field has 16 bits and the limits are plain integers, from
    // which the compiler could not deduce one T.
    within<unsigned>(name, "the daylight-saving shift", recGet<uint16_t>(rec.data(), systime::DLS_SHIFT), 0,
                     180);

    // The conversion works in place, so it gets a copy in a guarded buffer of its own. The record
    // as read is still needed unchanged for the daylight-saving question below.
    Buffer converted(SYS_TIME_SIZE);
    std::memcpy(converted.data(), rec.data(), SYS_TIME_SIZE);
    if (ok("sal_sys_dls_convert", sal_sys_dls_convert(converted.data())))
        converted.intact("sal_sys_dls_convert");
    // In a struct tm the year counts from 1900 and the months from 0, so 139 and 6 stand for July
    // 2039.
    struct tm when {};
    when.tm_year = 2039 - 1900;
    when.tm_mon = 6;
    when.tm_mday = 1;
    when.tm_hour = 12;
    // Set to a value that is no answer, so that a call returning 0 without writing anything is
    // caught by the range check. The DHCP flag, the port pairs and the boot partition are preset
    // in the same way.
    uint32_t inDaylightSaving = 7;
    if (ok("sal_sys_isDLS_check", sal_sys_isDLS_check(rec.data(), when, &inDaylightSaving), "1 July 2039"))
        within("sal_sys_isDLS_check", "the answer", inDaylightSaving, 0u, 1u);

    // The agent puts a 'T' at byte 10 and its zone offset after byte 19.
    char now[32] = {};
    int year = 0, month = 0, day = 0, hours = 0, minutes = 0, seconds = 0, end = 0;
    // The scan must fill six numbers (%*c and %n do not count) and must have used 19 characters:
    // 10 for the date, one separator and 8 for the time. "2039-7-1 12:00:00" also gives six
    // numbers but ends at 17, which would put the agent's insertions in the wrong places.
    if (ok("sal_vondo_curtimestrT2_get", sal_vondo_curtimestrT2_get(now)) &&
        (std::sscanf(now, "%4d-%2d-%2d%*c%2d:%2d:%2d%n", &year, &month, &day, &hours, &minutes, &seconds,
                     &end) != 6 ||
         end != 19))
        differs("sal_vondo_curtimestrT2_get", "\"%s\" is not \"YYYY-MM-DD HH:MM:SS\"", now);
    char uptime[128] = {};
    ok("sal_vondo_uptimestrT2_get", sal_vondo_uptimestrT2_get(uptime));
    terminated("sal_vondo_uptimestrT2_get", uptime, 0, sizeof uptime, "the up time");
}

// Reads what the switch says about itself: version, board, serial number, address, name and
// administrator. Most of these only have to succeed; the administrator's record is checked more
// closely, as the account checks rest on index 0 being that account.
void checkIdentity()
{
    seen("fds_sys_version_ret");
    char version[128] = {};
    ok("sal_filter_ver_get", sal_filter_ver_get(fds_sys_version_ret(), version));
    // The platform name runs from its offset to the end of the record, so the space its NUL must
    // fall in is the record's size less that offset.
    Buffer board(BOARD_CONF_SIZE);
    if (ok("sal_sys_boardConf_get", sal_sys_boardConf_get(board.data())) &&
        board.intact("sal_sys_boardConf_get"))
        terminated("sal_sys_boardConf_get", board.data(), boardconf::PLATFORM_NAME,
                   BOARD_CONF_SIZE - boardconf::PLATFORM_NAME, "the platform name");
    char value[128] = {};
    ok("sal_sys_sysinfoVar_get", sal_sys_sysinfoVar_get("sn", value), "key \"sn\"");
    uint8_t mac[6] = {};
    ok("sal_sys_macAddr_get", sal_sys_macAddr_get(mac));
    char systemName[256] = {};
    ok("sal_sys_systemName_get", sal_sys_systemName_get(systemName));

    Buffer user(LOCAL_USER_SIZE);
    const char* name = "sal_sys_localUser_get";
    if (ok(name, sal_sys_localUser_get(0, user.data()), "the administrator (index 0)") && user.intact(name)) {
        terminated(name, user.data(), localuser::NAME, localuser::NAME_SIZE, "the user name");
        // Slot 0 has to be the administrator. benchRefusal and labAccount take that slot's name as
        // the one that must not be touched, so a platform that kept another account there would
        // undo their protection.
        if (recGet<uint32_t>(user.data(), localuser::PRIVILEGE) != 15 ||
            recGet<uint32_t>(user.data(), localuser::KIND) != 2)
            differs(name,
                    "index 0 has privilege %u and kind %u, the agent expects the administrator's 15 and 2",
                    recGet<uint32_t>(user.data(), localuser::PRIVILEGE),
                    recGet<uint32_t>(user.data(), localuser::KIND));
        seen("fds_sys_adminUsername_ret");
        // The same name is asked for in two ways, directly and from the record of slot 0, and the
        // two must agree. A null is reported by itself, as it cannot be compared.
        const char* admin = fds_sys_adminUsername_ret();
        if (!admin)
            differs("fds_sys_adminUsername_ret", "returned null");
        else
            sameText("fds_sys_adminUsername_ret", "the name", admin, recText(user.data(), localuser::NAME));
    }
    // Only whether the stored password decrypts is checked. The decrypted text is not compared or
    // printed, so it does not appear in the report.
    char crypt[129] = {};
    char clear[65] = {};
    if (ok("sal_sys_adminCryptPassWD_get", sal_sys_adminCryptPassWD_get(crypt)))
        ok("sal_util_password_revDecrypt", sal_util_password_revDecrypt(crypt, clear), "the administrator's");
}

void checkNetwork()
{
    uint32_t dhcp = 2, ip = 0, mask = 0, gateway = 0, dns1 = 0, dns2 = 0, vid = 0;
    if (ok("sal_sys_dhcp_get", sal_sys_dhcp_get(&dhcp))) within("sal_sys_dhcp_get", "the flag", dhcp, 0u, 1u);
    ok("sal_sys_ip_get", sal_sys_ip_get(&ip, &mask));
    ok("sal_sys_gateway_get", sal_sys_gateway_get(&gateway));
    ok("sal_sys_staticDns_get", sal_sys_staticDns_get(&dns1, &dns2));
    // The management VLAN must be one that exists. This ties two calls together: an id read in the
    // wrong form would most likely name a VLAN the platform does not know.
    if (ok("sal_vlan_mgmtVid_get", sal_vlan_mgmtVid_get(&vid)) && !sal_vlan_adminEntryExist_ret(vid))
        differs("sal_vlan_mgmtVid_get", "VLAN %u, which sal_vlan_adminEntryExist_ret says does not exist",
                vid);
    seen("sal_vlan_adminEntryExist_ret");
    uint32_t seconds = 0;
    ok("sal_tarq_LastActive_timediff_get", sal_tarq_LastActive_timediff_get(&seconds));
}

// A port set's unused bits must be clear and its guard words untouched.
void checkPortSet(const char* name, Buffer& set)
{
    // A set that was written past its end is already reported, and its bits are then not examined.
    if (!set.intact(name)) return;
    const auto* words = reinterpret_cast<const uint32_t*>(set.data());
    // Starts at the first index beyond the logical ports. With 36 ports in a set of 96 bits, bits
    // 36 to 95 must be clear; the first one found set ends the check, as one example is enough.
    for (int port = logicalPorts; port < int(PORT_SET_WORDS * 32); ++port)
        if (portSetHas(words, uint32_t(port))) {
            differs(name, "logical port %d is set; there are %d", port, logicalPorts);
            return;
        }
}

void checkVlans()
{
    uint32_t count = 0, defaultVid = 0;
    ok("sal_vlan_operEntryNum_get", sal_vlan_operEntryNum_get(&count));
    ok("sal_vlan_defaultVid_get", sal_vlan_defaultVid_get(&defaultVid));
    // There are no more than 4094 usable VLAN ids, so a wild count cannot keep the loop running.
    // Entries are asked for by position, and the platform gives the id of each.
    for (uint32_t i = 0; i < std::min(count, 4094u); ++i) {
        uint32_t vid = 0;
        Buffer rec(VLAN_ENTRY_SIZE);
        // The first failing entry ends the walk: later ones would most likely fail alike, and the
        // default VLAN's checks below still run.
        if (!ok("sal_vlan_adminEntrySort_get", sal_vlan_adminEntrySort_get(i, &vid, rec.data())) ||
            !rec.intact("sal_vlan_adminEntrySort_get"))
            break;
        within("sal_vlan_adminEntrySort_get", "a VLAN id", vid, 1u, 4094u);
        terminated("sal_vlan_adminEntrySort_get", rec.data(), vlanentry::NAME, vlanentry::NAME_SIZE,
                   "the name");
    }
    Buffer rec(VLAN_ENTRY_SIZE);
    if (ok("sal_vlan_adminEntry_get", sal_vlan_adminEntry_get(defaultVid, rec.data()), "the default VLAN"))
        rec.intact("sal_vlan_adminEntry_get");
    // Given an id and a prefix, this call fills a whole VLAN record, not only a name, so it needs
    // a buffer of the full record size. writeVlan and labVlans hand such a record on to create
    // their VLANs.
    Buffer named(VLAN_ENTRY_SIZE);
    if (ok("sal_vlan_nameStr_get", sal_vlan_nameStr_get(defaultVid, "VLAN", named.data()),
           "the default VLAN"))
        named.intact("sal_vlan_nameStr_get");
    // A 40-byte text buffer, here with a guard behind it, since the call is not told how much room
    // it has.
    Buffer name(40);
    if (ok("sal_vlan_name_get", sal_vlan_name_get(defaultVid, reinterpret_cast<char*>(name.data()))))
        name.intact("sal_vlan_name_get");
}

void checkPorts()
{
    // Goes over all logical ports, the aggregation groups included, because the VLAN settings are
    // asked for on both. What belongs to a physical port, such as speed, link and description, is
    // asked only inside the front branch.
    for (int port = 0; port < logicalPorts; ++port) {
        const uint32_t lport = uint32_t(port);
        uint32_t pair[2] = {9, 9}, value = 0, vid = 0, member = 0;
        const bool front = port < frontPorts();
        if (front) {
            char description[128] = {};
            ok("sal_port_descp_get", sal_port_descp_get(lport, description));
            if (ok("sal_port_speed_get", sal_port_speed_get(lport, pair)))
                within("sal_port_speed_get", "the auto flag", pair[0], 0u, 1u);
            if (ok("sal_port_duplex_get", sal_port_duplex_get(lport, pair)))
                within("sal_port_duplex_get", "the auto flag", pair[0], 0u, 1u);
            if (ok("sal_port_enable_get", sal_port_enable_get(lport, &value)))
                within("sal_port_enable_get", "the flag", value, 0u, 1u);
            if (ok("sal_port_speedDuplex_get", sal_port_speedDuplex_get(lport, pair)))
                within("sal_port_speedDuplex_get", "the duplex flag", pair[1], 0u, 1u);
            // These two return a plain value with no status and no range the kit knows, so it
            // checks only that they can be called.
            seen("sys_port_linkStatus_ret");
            sys_port_linkStatus_ret(lport);
            seen("sys_trunk_portRole_ret");
            sys_trunk_portRole_ret(lport);
            // A port in no group answers -1 and one in a group answers the group's index from 0.
            // writeOversizedGroup and benchRefusal read any negative value as free.
            seen("sys_trunk_portTrunkInfo_ret");
            within("sys_trunk_portTrunkInfo_ret", "the group", sys_trunk_portTrunkInfo_ret(lport, 0), -1,
                   TRUNK_GROUP_NUM - 1);
        }
        ok("sal_vlan_portAdminMode_get", sal_vlan_portAdminMode_get(lport, &value));
        if (ok("sal_vlan_portAdminPvid_get", sal_vlan_portAdminPvid_get(lport, &vid)))
            within("sal_vlan_portAdminPvid_get", "the PVID", vid, 1u, 4094u);
        ok("sal_vlan_portOperPvid_get", sal_vlan_portOperPvid_get(lport, &vid));
        ok("sal_vlan_portAdminVlanMembership_get", sal_vlan_portAdminVlanMembership_get(lport, 1, &member));
        // Buffer counts in bytes and the platform writes 32-bit words, hence the factor 4 and the
        // cast.
        Buffer allowed(VLAN_SET_WORDS * 4);
        if (ok("sal_vlan_portTrunkAllowedVlan_get",
               sal_vlan_portTrunkAllowedVlan_get(lport, reinterpret_cast<uint32_t*>(allowed.data()))))
            allowed.intact("sal_vlan_portTrunkAllowedVlan_get");
    }
    // Groups are numbered from 0 in this call, unlike in the logical index space, where they come
    // after the front ports.
    for (uint32_t group = 0; group < uint32_t(TRUNK_GROUP_NUM); ++group) {
        Buffer members(PORT_SET_WORDS * 4);
        if (ok("sal_trunk_member_get",
               sal_trunk_member_get(group, reinterpret_cast<uint32_t*>(members.data()))))
            checkPortSet("sal_trunk_member_get", members);
    }
}

// Every counter of every front port: a full 64-bit word, never going back.
void checkCounters()
{
    using Read = int (*)(uint32_t, uint64_t*);
    // All these counters have one signature, so a pair of the printed name and the function is
    // enough and one loop serves them all. A new counter needs only a new line here.
    static const std::pair<const char*, Read> counters[] = {
        {"sal_mib_etherStatsPkts_get", sal_mib_etherStatsPkts_get},
        {"sal_mib_dot3InPauseFrames_get", sal_mib_dot3InPauseFrames_get},
        {"sal_mib_dot3OutPauseFrames_get", sal_mib_dot3OutPauseFrames_get},
        {"sal_mib_dot3StatsFCSErrors_get", sal_mib_dot3StatsFCSErrors_get},
        {"sal_mib_etherStatsUnderSizePkts_get", sal_mib_etherStatsUnderSizePkts_get},
        {"sal_mib_etherStatsOverSizePkts_get", sal_mib_etherStatsOverSizePkts_get},
        {"sal_mib_etherStatsFragments_get", sal_mib_etherStatsFragments_get},
        {"sal_mib_etherStatsJabbers_get", sal_mib_etherStatsJabbers_get},
        {"sal_mib_etherStatsPkts64Octets_get", sal_mib_etherStatsPkts64Octets_get},
        {"sal_mib_etherStatsPkts65to127Octets_get", sal_mib_etherStatsPkts65to127Octets_get},
        {"sal_mib_etherStatsPkts128to255Octets_get", sal_mib_etherStatsPkts128to255Octets_get},
        {"sal_mib_etherStatsPkts256to511Octets_get", sal_mib_etherStatsPkts256to511Octets_get},
        {"sal_mib_etherStatsPkts512to1023Octets_get", sal_mib_etherStatsPkts512to1023Octets_get},
        {"sal_mib_etherStatsPkts1024to1518Octets_get", sal_mib_etherStatsPkts1024to1518Octets_get},
        {"sal_mib_ifOutOctets_get", sal_mib_ifOutOctets_get},
        {"sal_mib_ifInOctets_get", sal_mib_ifInOctets_get},
        {"sal_mib_etherStatsDropEvents_get", sal_mib_etherStatsDropEvents_get},
        {"sal_mib_dot3_statsAlignmentErrors_get", sal_mib_dot3_statsAlignmentErrors_get},
        {"sal_mib_etherStatsDropInOverrun_get", sal_mib_etherStatsDropInOverrun_get},
        {"sal_mib_dot1d_tpHCPortInDiscards_get", sal_mib_dot1d_tpHCPortInDiscards_get},
        {"sal_mib_ifOutDiscards_get", sal_mib_ifOutDiscards_get},
        {"sal_mib_dot3StatsExcessiveCollisions_get", sal_mib_dot3StatsExcessiveCollisions_get},
        {"sal_mib_dot1d_delayexceededdiscards_get", sal_mib_dot1d_delayexceededdiscards_get},
        {"sal_mib_dot3StatsLateCollisions_get", sal_mib_dot3StatsLateCollisions_get},
        {"sal_mib_dot3StatsDeferredTransmissions_get", sal_mib_dot3StatsDeferredTransmissions_get},
    };
    // Both halves are the same, so the check works in either byte order. If a platform writes a
    // 32-bit count of 5 on a little-endian processor, the word becomes 0xA5A5A5A500000005, and its
    // upper half gives it away.
    constexpr uint64_t kPattern = 0xA5A5A5A5A5A5A5A5ull;
    for (const auto& [name, read] : counters) {
        for (int port = 0; port < frontPorts(); ++port) {
            // Both words are preset again for every port, as a value left from the port before
            // would hide a half that was not written.
            uint64_t first = kPattern, second = kPattern;
            // The counter is read twice, one read after the other, so the second value may be
            // larger but not smaller. A refused read leaves the remaining ports of this counter
            // out and goes on with the next counter.
            if (!ok(name, read(uint32_t(port), &first)) || !ok(name, read(uint32_t(port), &second))) break;
            // A platform that writes a 32-bit count leaves half of the word as it was.
            if ((first >> 32) == (kPattern >> 32) || (first & 0xffffffffu) == (kPattern & 0xffffffffu))
                differs(name,
                        "port %d: 0x%016" PRIx64 " keeps half of the preset word; the agent reads 64 bits",
                        port, first);
            else if (second < first)
                differs(name, "port %d went back from %" PRIu64 " to %" PRIu64, port, first, second);
        }
    }
}

// Checks the learned addresses, then the static ones. The two tables are read differently: the
// first has a count and is read by position, the second is a fixed number of slots of which some
// may be empty.
void checkMacTable()
{
    uint32_t count = 0;
    // The entries are read by index after the table was generated, and the count that call gave
    // sets the end. The limit of 16384 keeps a wrong count from running on.
    if (ok("sal_l2_macTbl_generate", sal_l2_macTbl_generate(&count)))
        for (uint32_t i = 0; i < std::min(count, 16384u); ++i) {
            Buffer rec(MAC_ENTRY_SIZE);
            if (!ok("sal_l2_macEntry_get", sal_l2_macEntry_get(i, rec.data())) ||
                !rec.intact("sal_l2_macEntry_get"))
                break;
        }
    seen("sal_l2_static_macEntry_get");
    for (uint32_t slot = 0; slot < uint32_t(STATIC_MAC_SLOTS); ++slot) {
        Buffer rec(MAC_ENTRY_SIZE);
        if (sal_l2_static_macEntry_get(slot, rec.data()) != 0) continue;  // an empty slot
        if (!rec.intact("sal_l2_static_macEntry_get")) break;
        uint8_t found = 0;
        // The status says whether the search could be made and found says whether it matched, so
        // both are needed. An entry just read from the table must be found again in the same form.
        if (ok("sal_l2_static_macEntry_search", sal_l2_static_macEntry_search(rec.data(), &found),
               "a stored entry") &&
            !found)
            differs("sal_l2_static_macEntry_search", "did not find the entry of slot %u", slot);
        // Reached only after a slot that held an entry: one stored address is enough to try the
        // search, and the empty slots before it were passed over.
        break;
    }
}

void checkPoeAndBoard()
{
    for (int port = 0; port < frontPorts(); ++port) {
        const uint8_t p = uint8_t(port);
        // Left without values on purpose of the check's shape: they only receive what the platform
        // writes and are not read here, as for these calls only the status counts.
        uint16_t voltage, current, temperature, power;
        uint8_t a, b, c, d, e, f;
        // Ports without PoE refuse these; the agent asks only the PoE ports.
        int rc = sal_poe_port_config_query_get(p, &a, &b, &c, &d, &e, &f);
        seen("sal_poe_port_config_query_get");
        if (rc != 0) continue;
        ok("sal_poe_port_measurements_query_get",
           sal_poe_port_measurements_query_get(p, &voltage, &current, &temperature, &power));
        ok("sal_poe_port_ext_config_query_get", sal_poe_port_ext_config_query_get(p, &a, &b, &c, &d, &e));
    }
    uint16_t x, y, z;
    ok("sal_poe_total_power_allocated_query_get", sal_poe_total_power_allocated_query_get(&x, &y));
    ok("sal_poe_system_power_management_query_get", sal_poe_system_power_management_query_get(&x, &y, &z));
    // The call is told no size, so the guard behind the three bytes is what shows a platform that
    // writes more sensors than the agent has room for.
    Buffer temperature(3);
    if (ok("sal_board_temperature_get", sal_board_temperature_get(temperature.data())))
        temperature.intact("sal_board_temperature_get");
    for (int port = 0; port < frontPorts(); ++port)
        for (uint8_t i = 0; i < LLDP_NEIGHBOURS_PER_PORT; ++i) {
            Buffer rec(LLDP_REMOTE_SIZE);
            seen("sal_lldp_portRemoteEntryInfo_get");
            if (sal_lldp_portRemoteEntryInfo_get(uint32_t(port), i, rec.data()) != 0)
                continue;  // no neighbour
            if (!rec.intact("sal_lldp_portRemoteEntryInfo_get")) return;
            for (auto [offset, size] : {std::pair{lldpremote::CHASSIS_ID, lldpremote::CHASSIS_ID_SIZE},
                                        {lldpremote::PORT_ID, lldpremote::PORT_ID_SIZE},
                                        {lldpremote::SYS_NAME, lldpremote::SYS_NAME_SIZE}})
                terminated("sal_lldp_portRemoteEntryInfo_get", rec.data(), offset, size, "a text");
        }
    uint32_t partition = 9;
    if (ok("sal_sys_dualImageCurrSel_get", sal_sys_dualImageCurrSel_get(&partition)))
        within("sal_sys_dualImageCurrSel_get", "the partition", partition, 0u, 1u);
}

// ---- Round trips (--write) ------------------------------------------------------------
// Sets a value, reads it back, then restores the value it found and reads that
// back too. The restore runs whatever the first read-back showed.
void roundTrip(const char* setter, const std::function<int(bool changed)>& set,
               const std::function<std::string()>& read, const std::string& changedText)
{
    // Values are compared as texts made by the read function, so one routine serves names, records
    // and numbers, and the report can print them directly. Whatever the text leaves out is not
    // compared.
    const std::string before = read();
    // After a refused set, the old value is taken to be still in place, so nothing is restored or
    // noted.
    if (!ok(setter, set(true), "the new value")) return;
    const std::string after = read();
    if (after != changedText) differs(setter, "set %s, read back %s", changedText.c_str(), after.c_str());
    ok(setter, set(false), "restoring the old value");
    const std::string restored = read();
    if (restored != before) differs(setter, "restored %s, read back %s", before.c_str(), restored.c_str());
    // Recorded even when a comparison failed, but main prints a note only for a call without
    // problems, so an ok line carries only round trips that agreed.
    noted(setter, "set " + changedText + ", read back " + after + ", restored " + restored);
}

// The quotes make an empty value or one ending in a blank visible in the report. The expected
// value has to go through the same function, or it would not match what the read function returns.
std::string quoted(const char* text)
{
    return std::string("\"") + text + "\"";
}

void writeSystemName()
{
    // Stays alive until roundTrip returns, as the lambda below refers to it when it puts the old
    // name back.
    char old[256] = {};
    if (!ok("sal_sys_systemName_get", sal_sys_systemName_get(old))) return;
    roundTrip(
        "sal_sys_systemName_set",
        [&](bool changed) { return sal_sys_systemName_set(changed ? "tarq-check" : old); },
        [] {
            // The status is not looked at: after a failed read the zeroed buffer gives an empty
            // name, which does not match the new one and is reported by roundTrip as a difference.
            char name[256] = {};
            sal_sys_systemName_get(name);
            return quoted(name);
        },
        quoted("tarq-check"));
}

// Puts every part of the record in one text, the changed field and those that must stay as they
// were. A platform that set the frequency but lost the port or cleared a reserved byte would then
// fail the comparison.
std::string cloudFields(const unsigned char* rec)
{
    char text[400];
    std::snprintf(text, sizeof text, "URL \"%.255s\", port %u, frequency %u, reserved",
                  recText(rec, tarqcfg::URL), recGet<uint32_t>(rec, tarqcfg::PORT),
                  recGet<uint32_t>(rec, tarqcfg::FREQUENCY));
    std::string out = text;
    // The bytes the agent does not know and keeps: 264-267 and 272-279.
    for (size_t i : {264, 265, 266, 267, 272, 273, 274, 275, 276, 277, 278, 279}) {
        // The same buffer is used again for each byte; that is possible because the first part has
        // already been copied into out.
        std::snprintf(text, sizeof text, " %02x", rec[i]);
        out += text;
    }
    return out;
}

void writeCloudRecord()
{
    Buffer record(TARQ_CONFIG_SIZE);
    if (!ok("sal_sys_tarq_config_get", sal_sys_tarq_config_get(record.data())) ||
        !record.intact("sal_sys_tarq_config_get"))
        return;
    const unsigned char* old = record.data();
    // Starts as a copy of the record just read, so the URL, the port and the reserved bytes go
    // back unchanged and the switch keeps its server during the test.
    unsigned char changed[TARQ_CONFIG_SIZE];
    std::memcpy(changed, old, sizeof changed);
    // The new value must differ from the old one or the read-back would prove nothing: 77 is used,
    // or 78 when the record already holds 77.
    recSet<uint32_t>(changed, tarqcfg::FREQUENCY, recGet<uint32_t>(old, tarqcfg::FREQUENCY) == 77 ? 78 : 77);
    roundTrip(
        "sal_sys_tarq_config_set",
        [&](bool change) { return sal_sys_tarq_config_set(change ? changed : old); },
        [] {
            Buffer rec(TARQ_CONFIG_SIZE);
            sal_sys_tarq_config_get(rec.data());
            return cloudFields(rec.data());
        },
        cloudFields(changed));
}

// Compares only the zone offset, the zone index and the daylight-saving flag. Other bytes of the
// record may differ between two reads without being counted against the platform.
std::string timeFields(const unsigned char* rec)
{
    char text[160];
    std::snprintf(text, sizeof text, "offset %d, zone %u, daylight saving %u",
                  recGet<int32_t>(rec, systime::TZ_OFFSET), recGet<uint32_t>(rec, systime::TZ_INDEX),
                  recGet<uint32_t>(rec, systime::DLS_FLAG));
    return text;
}

// As dxSetTimeSettings does: the record read, fields changed, converted, set.
void writeTime()
{
    Buffer record(SYS_TIME_SIZE);
    if (!ok("sal_sys_time_get", sal_sys_time_get(record.data())) || !record.intact("sal_sys_time_get"))
        return;
    unsigned char* old = record.data();
    Buffer converted(SYS_TIME_SIZE);
    unsigned char* changed = converted.data();
    std::memcpy(changed, old, SYS_TIME_SIZE);
    // Picks table entry 1, or entry 0 when the switch is already in zone 1, so that the zone
    // changes in either case.
    const bool other = recGet<uint32_t>(old, systime::TZ_INDEX) != 1;
    // The offset and the index are taken from the same table entry. The record holds both, and a
    // mismatched pair would describe no zone of the table.
    recSet<int32_t>(changed, systime::TZ_OFFSET, tz_info[other ? 1 : 0].offsetMinutes);
    recSet<uint32_t>(changed, systime::TZ_INDEX, other ? 1 : 0);
    // Has to come before the expected text is made from the changed record: if the conversion
    // alters one of the fields compared, the altered value is what the platform is then asked to
    // store and return.
    ok("sal_sys_dls_convert", sal_sys_dls_convert(changed));
    roundTrip(
        "sal_sys_time_set", [&](bool change) { return sal_sys_time_set(change ? changed : old); },
        [] {
            Buffer rec(SYS_TIME_SIZE);
            sal_sys_time_get(rec.data());
            return timeFields(rec.data());
        },
        timeFields(changed));
}

void writePortDescription()
{
    // Port 0, the first front port, stands for all of them; its old text is kept here and written
    // back by the round trip.
    char old[128] = {};
    if (!ok("sal_port_descp_get", sal_port_descp_get(0, old))) return;
    roundTrip(
        "sal_port_descp_set",
        [&](bool changed) { return sal_port_descp_set(0, changed ? "tarq check" : old); },
        [] {
            char text[128] = {};
            sal_port_descp_get(0, text);
            return quoted(text);
        },
        quoted("tarq check"));
}

// A VLAN made, named and removed again: the highest id that is free.
void writeVlan()
{
    // Searches downwards, as ids near the top are seldom in use, and stops at 1, which is never
    // taken. If 4094 and 4093 exist and 4092 does not, the test uses 4092.
    uint32_t vid = 4094;
    while (vid > 1 && sal_vlan_adminEntryExist_ret(vid))
        --vid;
    if (vid <= 1) return skip("sal_vlan_adminEntry_create", "no free VLAN id");
    Buffer entry(VLAN_ENTRY_SIZE);
    // The steps depend on each other from left to right: the platform fills the record, the guard
    // shows it has the expected size, and only then is it used to create the VLAN. Leaving early
    // here leaves no VLAN behind.
    if (!ok("sal_vlan_nameStr_get", sal_vlan_nameStr_get(vid, "VLAN", entry.data())) ||
        !entry.intact("sal_vlan_nameStr_get") ||
        !ok("sal_vlan_adminEntry_create", sal_vlan_adminEntry_create(vid, entry.data())))
        return;
    if (!sal_vlan_adminEntryExist_ret(vid))
        differs("sal_vlan_adminEntry_create", "VLAN %u does not exist after it was made", vid);
    char name[40] = {};
    if (ok("sal_vlan_name_set", sal_vlan_name_set(vid, "tarq-check")) &&
        ok("sal_vlan_name_get", sal_vlan_name_get(vid, name)))
        sameText("sal_vlan_name_set", "the name read back", name, "tarq-check");
    // These two are made while the scratch VLAN exists and before it is destroyed, so they reset
    // no other VLAN's settings.
    ok("sal_custom_igmp_set_to_default", sal_custom_igmp_set_to_default(vid));
    ok("sal_custom_mld_set_to_default", sal_custom_mld_set_to_default(vid));
    // Runs whether or not naming the VLAN worked, so the scratch VLAN is taken away in each case.
    // A status of 0 is then checked against the existence call.
    if (ok("sal_vlan_adminEntry_destroy", sal_vlan_adminEntry_destroy(vid)) &&
        sal_vlan_adminEntryExist_ret(vid))
        differs("sal_vlan_adminEntry_destroy", "VLAN %u still exists", vid);
}

// Settings whose change could cut the switch off: written back as they are.
void writeBackInPlace()
{
    uint32_t dhcp = 0, ip = 0, mask = 0, gateway = 0, dns1 = 0, dns2 = 0, vid = 0;
    // The address is written back only with DHCP off. With DHCP on, the address read need not be a
    // stored setting, and writing it would be a change and not a repetition.
    if (sal_sys_dhcp_get(&dhcp) == 0 && !dhcp && sal_sys_ip_get(&ip, &mask) == 0)
        ok("sal_sys_ip_set", sal_sys_ip_set(ip, mask), "its own address");
    if (sal_sys_gateway_get(&gateway) == 0 && !dhcp)
        ok("sal_sys_gateway_set", sal_sys_gateway_set(gateway), "its own gateway");
    if (sal_sys_staticDns_get(&dns1, &dns2) == 0)
        ok("sal_sys_dns_set", sal_sys_dns_set(dns1, dns2), "its own servers");
    // Read again just before it is written, so the flag that goes back is the current one.
    if (sal_sys_dhcp_get(&dhcp) == 0) ok("sal_sys_dhcp_set", sal_sys_dhcp_set(dhcp), "its own flag");
    if (sal_vlan_mgmtVid_get(&vid) == 0)
        ok("sal_vlan_mgmtVid_set", sal_vlan_mgmtVid_set(vid), "its own VLAN");
    // Each setter runs only after its own getter succeeded, with exactly the value that getter
    // gave. A getter that fails is not reported again here, as checkPorts has already done so.
    for (int port = 0; port < frontPorts(); ++port) {
        const uint32_t lport = uint32_t(port);
        uint32_t pair[2] = {}, value = 0;
        if (sal_port_speed_get(lport, pair) == 0)
            ok("sal_port_speed_set", sal_port_speed_set(lport, pair[0], pair[1]), "its own speed");
        if (sal_port_duplex_get(lport, pair) == 0)
            ok("sal_port_duplex_set", sal_port_duplex_set(lport, pair[0], pair[1]), "its own duplex");
        if (sal_port_enable_get(lport, &value) == 0)
            ok("sal_port_enable_set", sal_port_enable_set(lport, value), "its own state");
        if (sal_vlan_portAdminMode_get(lport, &value) == 0)
            ok("sal_vlan_portAdminMode_set", sal_vlan_portAdminMode_set(lport, value), "its own mode");
        if (sal_vlan_portAdminPvid_get(lport, &value) == 0)
            ok("sal_vlan_portAdminPvid_set", sal_vlan_portAdminPvid_set(lport, value), "its own PVID");
        uint8_t enabled, autoMode, detection, classification, disconnect, pairs;
        uint8_t mode, thresholdType, maxPower, priority, reserved;
        // A port without PoE refuses the first query and is left here. On the others only the
        // priority is written back; the remaining fields are read because the calls return them
        // together.
        if (sal_poe_port_config_query_get(uint8_t(port), &enabled, &autoMode, &detection, &classification,
                                          &disconnect, &pairs) != 0 ||
            sal_poe_port_ext_config_query_get(uint8_t(port), &mode, &thresholdType, &maxPower, &priority,
                                              &reserved) != 0)
            continue;
        ok("sal_poe_port_priority_config_set", sal_poe_port_priority_config_set(uint8_t(port), priority),
           "its own priority");
    }
}

// A group of one port more than a group may hold: refused, with the code the
// agent reports as "too many members".
void writeOversizedGroup()
{
    uint32_t members[PORT_SET_WORDS] = {};
    int added = 0;
    // The limit is 8 members, so the loop goes on while 8 or fewer have been added and stops with
    // 9. Ports already in a group are passed over, as they could be refused for another reason
    // than the size.
    for (int port = 0; port < frontPorts() && added <= 8; ++port)
        if (sys_trunk_portTrunkInfo_ret(uint32_t(port), 0) < 0) {
            portSetAdd(members, uint32_t(port));
            ++added;
        }
    uint32_t group = 0;
    uint32_t current[PORT_SET_WORDS] = {};
    // Moves past every group that has members, to try the set on an empty one. All three words of
    // the port set are looked at together.
    while (group < uint32_t(TRUNK_GROUP_NUM) && sal_trunk_member_get(group, current) == 0 &&
           (current[0] | current[1] | current[2]))
        ++group;
    if (added <= 8 || group == uint32_t(TRUNK_GROUP_NUM))
        return skip("sal_trunk_staticMember_set", "no free group or too few free ports");
    // A platform that keeps the rule changes nothing, so there is nothing to restore after this
    // call.
    refused("sal_trunk_staticMember_set", sal_trunk_staticMember_set(group, members), kGroupTooLarge,
            "nine ports in one group");
}

void writeConfigurationPrint()
{
    const char* path = "/tmp/tarq-platform-check.cfg";
    const char* copy = "/tmp/tarq-platform-check.copy";
    if (ok("cmd_parser_runningFile_print", cmd_parser_runningFile_print(40, path), path))
        ok("sal_util_file_copy", sal_util_file_copy(path, copy), "the printed configuration");
    // The platform calls were given the plain paths, while this process reaches the files through
    // devicePath, as labFirmware does. Both are removed whether or not the copy was made.
    std::remove(devicePath(path).c_str());
    std::remove(devicePath(copy).c_str());
    ok("sal_tarq_LastActive_set", sal_tarq_LastActive_set());
}

// ---- Lab bench (--lab) --------------------------------------------------------------
// What the engineer named: an unused front port, a free aggregation group and,
// for the firmware calls, an image's URL and a scratch target path.
struct Bench {
    // Counted from 0, though the engineer types it from 1: number() takes one off, and every
    // message adds it again.
    uint32_t port = 0;   // logical index
    uint32_t group = 0;  // 0..7
    std::string firmwareUrl;
    std::string firmwareTarget;
    std::string account;       // a scratch account's name (--account), or empty
    uint32_t accountSlot = 0;  // its slot, found by benchRefusal()
};
Bench bench;

// Writes a set as port numbers from 1, as they are printed on the command line: a set holding
// logical ports 4 and 6 gives "{5,7}" and an empty one "{}".
std::string portSetText(const uint32_t* set)
{
    // Appended, not joined with operator+: GCC 12 at -O3 warns (-Wrestrict)
    // of its own inlined string concatenation.
    std::string out("{");
    for (uint32_t p = 0; p < PORT_SET_WORDS * 32; ++p)
        if (portSetHas(set, p)) {
            // A size above 1 means a number already follows the opening brace, so a comma is due.
            if (out.size() > 1) out.push_back(',');
            out.append(std::to_string(p + 1));
        }
    out.push_back('}');
    return out;
}

// Why the bench cannot be used, or empty. Nothing has been changed yet.
std::string benchRefusal()
{
    const int front = frontPorts();
    // The range comes first because the next two questions hand this index to the platform. front
    // is known by now only because checkGeneral ran before.
    if (bench.port >= uint32_t(front))
        return "port " + std::to_string(bench.port + 1) + " is not a front port (1.." +
               std::to_string(front) + ")";
    if (sys_port_linkStatus_ret(bench.port) != 0)
        return "port " + std::to_string(bench.port + 1) +
               " has link: the lab mode runs only on an unused port, never on the uplink or a port in use";
    if (sys_trunk_portTrunkInfo_ret(bench.port, 0) >= 0)
        return "port " + std::to_string(bench.port + 1) + " is in an aggregation group";
    if (bench.group >= uint32_t(TRUNK_GROUP_NUM))
        return "group " + std::to_string(bench.group + 1) + " is not a group (1.." +
               std::to_string(TRUNK_GROUP_NUM) + ")";
    uint32_t members[PORT_SET_WORDS] = {};
    // A group that cannot be read counts as taken: the bench would otherwise change something it
    // knows nothing about.
    if (sal_trunk_member_get(bench.group, members) != 0 || members[0] || members[1] || members[2])
        return "group " + std::to_string(bench.group + 1) + " is not free";
    // True when just one of the two is given. main sets them together, but either may have been
    // given as an empty argument.
    if (bench.firmwareUrl.empty() != bench.firmwareTarget.empty())
        return "--firmware takes a URL and a scratch target path";
    if (!bench.account.empty()) {
        unsigned char rec[LOCAL_USER_SIZE] = {};
        // Compared before the other slots are searched, so the administrator's account is refused
        // by name whatever else the table holds.
        if (sal_sys_localUser_get(0, rec) == 0 && bench.account == recText(rec, localuser::NAME))
            return "account " + bench.account +
                   " is the administrator's: name a scratch account made for the bench";
        // Starts at 1, as slot 0 is the administrator's. The slot found is kept in the bench,
        // since labAccount reads and writes the account by slot and not by name.
        for (uint32_t slot = 1; slot < uint32_t(LOCAL_USER_SLOTS); ++slot) {
            std::memset(rec, 0, sizeof rec);
            if (sal_sys_localUser_get(slot, rec) == 0 && bench.account == recText(rec, localuser::NAME)) {
                bench.accountSlot = slot;
                return {};
            }
        }
        return "no account is named " + bench.account + " (make a scratch account for the bench first)";
    }
    return {};
}

// The highest VLAN id that is free, or 0.
uint32_t freeVlan()
{
    uint32_t vid = 4094;
    while (vid > 1 && sal_vlan_adminEntryExist_ret(vid))
        --vid;
    // The loop ends at 1 when all others are taken, and 1 is not offered; 0, which is no VLAN id,
    // then tells the caller there is none.
    return vid > 1 ? vid : 0;
}

// The three settings that belong together on a port. labVlans takes this copy once and restores
// from it after each of its two tests.
struct PortVlanState {
    uint32_t mode = 0, pvid = 0;
    uint32_t allowed[VLAN_SET_WORDS] = {};
};

// Stops at the first read that fails, which may leave the state half filled, so a caller must not
// use it after false.
bool readPortVlan(PortVlanState* st)
{
    return sal_vlan_portAdminMode_get(bench.port, &st->mode) == 0 &&
           sal_vlan_portAdminPvid_get(bench.port, &st->pvid) == 0 &&
           sal_vlan_portTrunkAllowedVlan_get(bench.port, st->allowed) == 0;
}

void restorePortVlan(const PortVlanState& st)
{
    // The statuses are not checked here. After its second restore, labVlans reads all three
    // settings again and compares them with the copy, which shows any that did not take.
    sal_vlan_portAdminMode_set(bench.port, st.mode);
    sal_vlan_portTrunkAllowedVlan_set(bench.port, st.allowed);
    sal_vlan_portAdminPvid_set(bench.port, st.pvid);
}

std::string membershipText(uint32_t vid)
{
    // Preset to a number that is none of the known memberships. Any unknown value is returned as
    // its digits, so it fails the comparison with "tagged" and still appears in the message.
    uint32_t member = 99;
    if (sal_vlan_portAdminVlanMembership_get(bench.port, vid, &member) != 0) return "unreadable";
    return member == MEMBER_NONE       ? "none"
           : member == MEMBER_TAGGED   ? "tagged"
           : member == MEMBER_UNTAGGED ? "untagged"
                                       : std::to_string(member);
}

// Every slot of the static address table as it reads, to tell whether a call
// left the table alone.
std::string staticTable()
{
    std::string all;
    for (uint32_t slot = 0; slot < uint32_t(STATIC_MAC_SLOTS); ++slot) {
        unsigned char rec[MAC_ENTRY_SIZE] = {};
        const int rc = sal_l2_static_macEntry_get(slot, rec);
        // The status goes in beside the record, so a slot that became empty or was filled changes
        // the text even if the record's bytes look the same. Slots have a fixed length here, so an
        // entry that moved to another slot shows as well.
        all.append(reinterpret_cast<const char*>(&rc), sizeof rc);
        all.append(reinterpret_cast<const char*>(rec), sizeof rec);
    }
    return all;
}

// No platform call adds a static address, so a stored one removed could not
// be put back: the kit asks to remove one that is not stored (a local address
// on the bench port in the scratch VLAN), which must be refused as not there
// with every stored address left in its slot. A platform that matched on
// less than the address and the VLAN would take an operator's entry with it.
void labStaticRemoval(uint32_t vid)
{
    const char* name = "sal_l2_static_macEntry_del";
    // The first byte 0x02 has the bit for locally administered addresses set and the multicast bit
    // clear, so it cannot be the address a manufacturer gave to a device.
    constexpr unsigned char kScratch[6] = {0x02, 0x00, 0x00, 0x7a, 0x43, 0x4b};
    unsigned char entry[MAC_ENTRY_SIZE] = {};
    portSetAdd(reinterpret_cast<uint32_t*>(entry + macentry::PORTS), bench.port);
    std::memcpy(entry + macentry::MAC, kScratch, sizeof kScratch);
    recSet<uint32_t>(entry, macentry::VID, vid);
    recSet<uint32_t>(entry, macentry::FLAGS, macentry::FLAG_STATIC);
    // The platform is asked first whether the address is there. If an entry does match, the
    // removal is skipped and not tried, because it would take away something that cannot be put
    // back.
    uint8_t found = 0;
    if (!ok("sal_l2_static_macEntry_search", sal_l2_static_macEntry_search(entry, &found),
            "the scratch address"))
        return;
    if (found) {
        skip(name, "the scratch address 02:00:00:7a:43:4b is stored in the scratch VLAN");
        return;
    }
    // Taken right before the removal and compared right after it, so only this call lies between
    // the two readings.
    const std::string before = staticTable();
    const int rc = sal_l2_static_macEntry_del(entry);
    refused(name, rc, E_NOT_FOUND, "an address not stored");
    if (staticTable() != before)
        differs(name, "asked to remove an address not stored in VLAN %u, the static table changed", vid);
    noted(name, "an address not stored in VLAN " + std::to_string(vid) + " refused with " +
                    std::to_string(rc) +
                    ", the static table unchanged (a stored one is never removed: no call adds it back)");
}

// Membership in a scratch VLAN on the port in custom mode, then the scratch
// VLAN in the port's trunk set; the scratch VLAN's address table cleared.
void labVlans()
{
    // Everything in this function is tied to one VLAN that did not exist before, so membership,
    // cleared addresses and the removal test touch no VLAN in use.
    const uint32_t vid = freeVlan();
    if (!vid) {
        skip("sal_vlan_portAdminVlanMembership_set", "no free VLAN id for the scratch VLAN");
        return;
    }
    Buffer entry(VLAN_ENTRY_SIZE);
    if (!ok("sal_vlan_nameStr_get", sal_vlan_nameStr_get(vid, "VLAN", entry.data())) ||
        !ok("sal_vlan_adminEntry_create", sal_vlan_adminEntry_create(vid, entry.data()), "the scratch VLAN"))
        return;
    PortVlanState before;
    // readPortVlan answers true or false; turning that into 0 or a platform code lets ok() report
    // it. Without a complete copy of the port's settings none of them is changed, as they could
    // not be restored.
    if (ok("sal_vlan_portAdminMode_get", readPortVlan(&before) ? 0 : E_INVALID, "the bench port")) {
        const char* name = "sal_vlan_portAdminVlanMembership_set";  // then the trunk set's
        if (ok("sal_vlan_portAdminMode_set", sal_vlan_portAdminMode_set(bench.port, MODE_CUSTOM),
               "custom mode")) {
            // Read after the change to custom mode and before the port is tagged, since the mode
            // itself may decide the membership. Setting none must lead back to this value.
            const std::string was = membershipText(vid);
            if (ok(name, sal_vlan_portAdminVlanMembership_set(bench.port, vid, MEMBER_TAGGED), "tagged")) {
                const std::string got = membershipText(vid);
                if (got != "tagged") differs(name, "set tagged in VLAN %u, read back %s", vid, got.c_str());
                ok(name, sal_vlan_portAdminVlanMembership_set(bench.port, vid, MEMBER_NONE), "none");
                const std::string after = membershipText(vid);
                if (after != was) differs(name, "set none in VLAN %u, read back %s", vid, after.c_str());
                noted(name, "VLAN " + std::to_string(vid) + ": set tagged, read back " + got +
                                "; set none, read back " + after);
            }
        }
        // Puts the port back before the trunk test, so that the second test starts from the
        // settings found and not from what the first one left.
        restorePortVlan(before);
        name = "sal_vlan_portTrunkAllowedVlan_set";
        if (ok("sal_vlan_portAdminMode_set", sal_vlan_portAdminMode_set(bench.port, MODE_TRUNK),
               "trunk mode")) {
            uint32_t allowed[VLAN_SET_WORDS] = {};
            std::memcpy(allowed, before.allowed, sizeof allowed);
            // One bit per VLAN id, 32 to a word: 4094 / 32 is word 127 and 4094 % 32 is bit 30.
            // The other bits stay as they were found, so the allowed VLANs are only added to.
            allowed[vid / 32] |= 1u << (vid % 32);
            uint32_t got[VLAN_SET_WORDS] = {};
            if (ok(name, sal_vlan_portTrunkAllowedVlan_set(bench.port, allowed),
                   "the set with the scratch VLAN") &&
                ok("sal_vlan_portTrunkAllowedVlan_get", sal_vlan_portTrunkAllowedVlan_get(bench.port, got))) {
                // The whole set is compared, not only the new bit, so a platform that drops or
                // adds another VLAN is noticed as well.
                const bool kept = std::memcmp(got, allowed, sizeof got) == 0;
                if (!kept)
                    differs(name, "set the allowed VLANs with %u added, read back a different set", vid);
                noted(name, "VLAN " + std::to_string(vid) + " added, read back " +
                                (kept ? "the same set" : "another set"));
            }
        }
        restorePortVlan(before);
        PortVlanState after;
        // The only check that both restores worked. It reads the port afresh and compares mode,
        // PVID and every word of the allowed set.
        if (readPortVlan(&after) && (after.mode != before.mode || after.pvid != before.pvid ||
                                     std::memcmp(after.allowed, before.allowed, sizeof after.allowed) != 0))
            differs("sal_vlan_portAdminMode_set",
                    "the bench port's mode %u, PVID %u and trunk set were not restored (mode %u, PVID %u)",
                    before.mode, before.pvid, after.mode, after.pvid);
    }
    unsigned char request[MAC_CLEAR_SIZE] = {};
    request[macclear::BY_VLAN] = 1;  // never every address: the bench's other ports keep theirs
    recSet<uint32_t>(request, macclear::VID, vid);
    if (ok("sal_l2_macEntry_clear", sal_l2_macEntry_clear(request), "the scratch VLAN's addresses"))
        noted("sal_l2_macEntry_clear", "VLAN " + std::to_string(vid) + " cleared");
    // Has to run before the scratch VLAN is destroyed, as the address it asks for is placed in
    // that VLAN.
    labStaticRemoval(vid);
    if (ok("sal_vlan_adminEntry_destroy", sal_vlan_adminEntry_destroy(vid), "the scratch VLAN") &&
        sal_vlan_adminEntryExist_ret(vid))
        differs("sal_vlan_adminEntry_destroy", "VLAN %u still exists", vid);
}

std::string groupText()
{
    uint32_t members[PORT_SET_WORDS] = {};
    if (sal_trunk_member_get(bench.group, members) != 0) return "unreadable";
    // The role is asked of the group's own logical port, which comes after the front ports: with
    // 28 front ports, group 2 is logical port 30.
    const int role = sys_trunk_portRole_ret(uint32_t(frontPorts()) + bench.group);
    return portSetText(members) + (role == ROLE_LACP     ? " LACP"
                                   : role == ROLE_STATIC ? " static"
                                   : role == ROLE_NONE   ? ""
                                                         : " role " + std::to_string(role));
}

// The bench port alone in the free group, LACP then static; removed each time.
void labAggregation()
{
    uint32_t one[PORT_SET_WORDS] = {};
    portSetAdd(one, bench.port);
    // The text of the group while it is still free. Removing the group after each step must lead
    // back to exactly this.
    const std::string empty = groupText();
    const std::string lacp = portSetText(one) + " LACP", fixed = portSetText(one) + " static";
    struct Step {
        const char* call;
        int (*set)(uint32_t, const uint32_t*);
        // A reference to one of the two strings above, which live as long as the array does.
        const std::string& want;
    } steps[] = {{"sal_lacp_activeMode_set", sal_lacp_activeMode_set, lacp},
                 {"sal_trunk_staticMember_set", sal_trunk_staticMember_set, fixed}};
    for (const Step& step : steps) {
        // A refused set is taken to have left the group empty, so the next step is tried at once.
        if (!ok(step.call, step.set(bench.group, one), "the bench port in the free group")) continue;
        // Members and kind are checked in one comparison: for front port 5 the first step must
        // read back "{5} LACP" and the second "{5} static".
        const std::string got = groupText();
        if (got != step.want) differs(step.call, "set %s, read back %s", step.want.c_str(), got.c_str());
        noted(step.call, "set " + step.want + ", read back " + got);
        if (got == empty) continue;  // nothing to remove
        // Also runs when the text read back was wrong, so a half-made group is removed before the
        // next step and not left on the bench.
        ok("sal_trunk_group_del", sal_trunk_group_del(bench.group), "the bench group");
        const std::string after = groupText();
        if (after != empty) differs("sal_trunk_group_del", "removed the group, read back %s", after.c_str());
        noted("sal_trunk_group_del", "removed, read back " + (after.empty() ? std::string("{}") : after));
    }
}

struct PoeState {
    uint8_t enabled = 0, classificationType = 0, thresholdType = 0, maxPower = 0, priority = 0;
    // Compares all five fields, which labPoe uses at its end to see whether every setting is back.
    bool operator==(const PoeState&) const = default;
};

bool readPoe(PoeState* st)
{
    // scratch takes the values the kit has no use for; one variable can stand in several places
    // because its content is never looked at.
    uint8_t scratch = 0, mode = 0, reserved = 0;
    const uint8_t p = uint8_t(bench.port);
    return sal_poe_port_config_query_get(p, &st->enabled, &st->classificationType, &scratch, &scratch,
                                         &scratch, &scratch) == 0 &&
           sal_poe_port_ext_config_query_get(p, &mode, &st->thresholdType, &st->maxPower, &st->priority,
                                             &reserved) == 0;
}

// Each PoE setter changes its field to another valid value, reads it back
// and restores it; then a power cycle with PoE on.
void labPoe()
{
    // The first read also decides whether the port has PoE at all. If it refuses, all six setters
    // are listed as skipped, so the report still has a line for each.
    PoeState before;
    if (!readPoe(&before)) {
        for (const char* call :
             {"sal_poe_port_pse_enable_set", "sal_poe_power_th_type_config_set",
              "sal_poe_port_classification_type_config_set", "sal_poe_port_maxpower_config_set",
              "sal_poe_port_priority_config_set", "sal_poe_port_reset_set"})
            skip(call, "the bench port has no PoE");
        return;
    }
    const uint8_t p = uint8_t(bench.port);
    struct Setter {
        const char* call;
        int (*set)(uint8_t, uint8_t);
        // A pointer to the member lets one loop set, read and restore five different fields, each
        // through the setter in the same row.
        uint8_t PoeState::*field;
        // Chosen to differ from the value found, as with a maximum power of 35, which is changed
        // to 36 while any other is changed to 35. A setter that did nothing could otherwise pass.
        uint8_t other;
    } setters[] = {
        {"sal_poe_port_pse_enable_set", sal_poe_port_pse_enable_set, &PoeState::enabled,
         uint8_t(before.enabled ? 0 : 1)},
        {"sal_poe_power_th_type_config_set", sal_poe_power_th_type_config_set, &PoeState::thresholdType,
         before.thresholdType == THRESHOLD_USER ? THRESHOLD_CLASS : THRESHOLD_USER},
        {"sal_poe_port_classification_type_config_set", sal_poe_port_classification_type_config_set,
         &PoeState::classificationType,
         before.classificationType == CLASSIFICATION_AUTO ? CLASSIFICATION_FIXED : CLASSIFICATION_AUTO},
        {"sal_poe_port_maxpower_config_set", sal_poe_port_maxpower_config_set, &PoeState::maxPower,
         uint8_t(before.maxPower == 35 ? 36 : 35)},
        {"sal_poe_port_priority_config_set", sal_poe_port_priority_config_set, &PoeState::priority,
         before.priority == PRIORITY_LOW ? PRIORITY_HIGH : PRIORITY_LOW},
    };
    for (const Setter& s : setters) {
        // After a refusal the old value is taken to be still there, and the next setter is tried.
        if (!ok(s.call, s.set(p, s.other), "another value")) continue;
        PoeState got;
        readPoe(&got);
        if (got.*s.field != s.other) differs(s.call, "set %u, read back %u", s.other, got.*s.field);
        ok(s.call, s.set(p, before.*s.field), "restoring the old value");
        PoeState restored;
        readPoe(&restored);
        if (restored.*s.field != before.*s.field)
            differs(s.call, "restored %u, read back %u", before.*s.field, restored.*s.field);
        noted(s.call, "set " + std::to_string(s.other) + ", read back " + std::to_string(got.*s.field) +
                          ", restored " + std::to_string(restored.*s.field));
    }
    // PoE is turned on first, whatever the port had, so that the power cycle has power to cut. The
    // reset is tried only when that worked.
    if (ok("sal_poe_port_pse_enable_set", sal_poe_port_pse_enable_set(p, 1), "on for the power cycle") &&
        ok("sal_poe_port_reset_set", sal_poe_port_reset_set(p, 1), "a power cycle with PoE on"))
        noted("sal_poe_port_reset_set", "power cycled with PoE on");
    // Undoes the switching on above when PoE was off before. The status is not looked at, as the
    // comparison below shows whether the flag came back.
    sal_poe_port_pse_enable_set(p, before.enabled);
    PoeState after;
    if (readPoe(&after) && !(after == before))
        differs("sal_poe_port_pse_enable_set", "the bench port's PoE settings were not all restored");
}

// A download to a scratch target, the lock given back, a corrupted copy
// refused by the partition that does not boot, and the time stamp the agent
// keeps for that partition set, read back and restored.
void labFirmware()
{
    const char* download = bench.firmwareUrl.rfind("tftp://", 0) == 0 ? "sal_tftp_fwImage_download"
                                                                      : "sal_wget_fwImage_download";
    const std::string target = bench.firmwareTarget;
    const bool tftp = std::strcmp(download, "sal_tftp_fwImage_download") == 0;
    // Only one of the two downloads can be tried with one URL; the other gets a line that says
    // why.
    skip(tftp ? "sal_wget_fwImage_download" : "sal_tftp_fwImage_download",
         tftp ? "the --firmware URL is a tftp:// one" : "the --firmware URL is not a tftp:// one");
    int rc;
    if (tftp) {
        const std::string rest = bench.firmwareUrl.substr(7);
        const size_t slash = rest.find('/');
        rc = slash == std::string::npos
                 ? E_INVALID
                 : sal_tftp_fwImage_download(target.c_str(), rest.substr(slash + 1).c_str(),
                                             rest.substr(0, slash).c_str());
    } else {
        rc = sal_wget_fwImage_download(target.c_str(), bench.firmwareUrl.c_str());
    }
    // Zeroed, so its size is 0 if the download failed and stat was not made. The condition for the
    // corrupted copy below relies on that.
    struct stat st {};
    const std::string local = devicePath(target.c_str());
    if (ok(download, rc, bench.firmwareUrl.c_str())) {
        if (::stat(local.c_str(), &st) != 0 || st.st_size == 0)
            differs(download, "returned 0, but %s holds no image", target.c_str());
        else
            noted(download, std::to_string(st.st_size) + " bytes in " + target);
    }
    // Called after a failed download too, so that a lock taken on the way does not stay held.
    ok("sal_sys_fwImageLock_give", sal_sys_fwImageLock_give());
    ok("sal_sys_fwImageSaveMem_gen", sal_sys_fwImageSaveMem_gen(target.c_str()), "the scratch target");
    uint32_t current = 9;
    // The copy is offered only when there is an image to corrupt and the current partition is
    // known to be 0 or 1. Otherwise the other partition could not be named with certainty, and a
    // write might reach the one that boots.
    if (rc == 0 && st.st_size > 0 &&
        ok("sal_sys_dualImageCurrSel_get", sal_sys_dualImageCurrSel_get(&current)) && current <= 1) {
        // The partition that is not in use: 1 when the switch runs from 0, and 0 when it runs from
        // 1.
        const uint32_t other = current ? 0 : 1;
        // The last byte flipped: every image format with a checksum refuses it.
        if (FILE* f = std::fopen(local.c_str(), "r+b")) {
            std::fseek(f, -1, SEEK_END);
            const int last = std::fgetc(f);
            // Reading the byte moved the position past it, so it is set back to overwrite the same
            // byte. C also requires such a move between reading and writing one stream.
            std::fseek(f, -1, SEEK_END);
            // Inverts all eight bits, 0x5A becoming 0xA5, so the byte differs whatever it was and
            // the file keeps its length.
            std::fputc(last ^ 0xFF, f);
            std::fclose(f);
        }
        // Any code other than 0 counts as the refusal, as the reason may differ between image
        // formats. The code is kept in the note.
        const int write = sal_sys_fwImage_write(target.c_str(), other);
        seen("sal_sys_fwImage_write");
        if (write == 0)
            differs("sal_sys_fwImage_write",
                    "wrote a corrupted image to partition %u, the agent expects a refusal", other);
        else
            noted("sal_sys_fwImage_write", "a corrupted image refused for partition " +
                                               std::to_string(other) + " with " + std::to_string(write));
        char key[32];
        // Gives "part1timestamp" for partition 1, the key that goes with the partition the copy
        // was offered to.
        std::snprintf(key, sizeof key, "part%utimestamp", unsigned(other));
        char old[128] = {};
        const bool had = sal_sys_sysinfoVar_get(key, old) == 0;
        roundTrip(
            "sal_sys_sysinfoVar_set",
            [&](bool changed) { return sal_sys_sysinfoVar_set(key, changed ? "2039-07-01 12:00:00" : old); },
            [&] {
                char value[128] = {};
                sal_sys_sysinfoVar_get(key, value);
                return quoted(value);
            },
            quoted("2039-07-01 12:00:00"));
        if (!had) noted("sal_sys_sysinfoVar_set", std::string(key) + " was not set before");
    }
    // Reached on every path of this function, so neither a failed download nor the corrupted copy
    // leaves a file behind.
    std::remove(local.c_str());
}

// An account as the platform keeps it, its password decrypted as the agent
// decrypts the administrator's.
struct Account {
    std::string name, clear;
    uint32_t privilege = 0, kind = 0;
    // False means that clear does not hold the account's password. labAccount changes nothing in
    // that case.
    bool decrypted = false;
};

// The agent's wipe (OPENSSL_cleanse, as app/secret.h), which the compiler
// cannot drop as a store to memory that is dead afterwards.
void wipe(std::string* secret)
{
    // The bytes are overwritten while the string still has its size; cleared first, its size would
    // be 0 and nothing would be wiped.
    OPENSSL_cleanse(secret->data(), secret->size());
    secret->clear();
}

bool readAccount(uint32_t slot, Account* a)
{
    unsigned char rec[LOCAL_USER_SIZE] = {};
    if (!ok("sal_sys_localUser_get", sal_sys_localUser_get(slot, rec), "the scratch account")) return false;
    a->name = recText(rec, localuser::NAME);
    a->privilege = recGet<uint32_t>(rec, localuser::PRIVILEGE);
    a->kind = recGet<uint32_t>(rec, localuser::KIND);
    char crypt[CRYPT_SIZE] = {};
    // Copies all but the field's last byte into a zeroed buffer, so the text ends in a NUL even
    // when the stored field has none.
    std::memcpy(crypt, rec + localuser::PASSWORD, localuser::PASSWORD_SIZE - 1);
    char clear[65] = {};
    a->decrypted = sal_util_password_revDecrypt(crypt, clear) == 0;
    // The old password is wiped before the new one is assigned, as the assignment could move the
    // string to other memory and leave the old bytes behind.
    wipe(&a->clear);
    // Bounded by the buffer, so a decryption that filled all 65 bytes without a NUL is not read
    // past its end.
    a->clear.assign(clear, strnlen(clear, sizeof clear));
    OPENSSL_cleanse(clear, sizeof clear);
    return true;
}

// Writes a whole account by slot: name and password as given, privilege and kind from the account
// it should stay like. The password goes in clear, though readAccount finds it encrypted.
int writeAccount(uint32_t slot, const std::string& name, const std::string& clear, const Account& like)
{
    sys_userInfo_t rec{};
    // Long texts are cut one byte short of the field. The record starts zeroed, so a NUL always
    // follows.
    std::memcpy(rec.bytes + localuser::NAME, name.data(), std::min(name.size(), localuser::NAME_SIZE - 1));
    std::memcpy(rec.bytes + localuser::PASSWORD, clear.data(),
                std::min(clear.size(), localuser::PASSWORD_SIZE - 1));
    recSet<uint32_t>(rec.bytes, localuser::PRIVILEGE, like.privilege);
    recSet<uint32_t>(rec.bytes, localuser::KIND, like.kind);
    const int rc = sal_sys_localUser_addByIndex(slot, rec);
    // The record held the password in clear; it is wiped on success and failure alike, and the
    // status is kept in rc until then.
    OPENSSL_cleanse(rec.bytes, sizeof rec.bytes);
    return rc;
}

// The scratch account the engineer named (never the administrator's): a new
// password set and read back through the decryption, the administrator's
// name refused for it (5, a name another account has), then the password it
// had restored and read back. The old password is read first, so that a
// platform whose stored form does not decrypt leaves the account alone.
void labAccount()
{
    const char* name = "sal_sys_localUser_addByIndex";
    const uint32_t slot = bench.accountSlot;
    Account before, changed, after;
    if (!readAccount(slot, &before)) return;
    if (!before.decrypted) {
        skip(name, "the scratch account's stored password does not decrypt, so it could not be restored");
        return;
    }
    // Never the password the account already has, or a platform that ignored the change would seem
    // to have made it.
    const std::string scratch = before.clear == "tarq-check-1" ? "tarq-check-2" : "tarq-check-1";
    const std::string who = "\"" + before.name + "\"";
    if (ok(name, writeAccount(slot, before.name, scratch, before), "a new password") &&
        readAccount(slot, &changed)) {
        // The message says only whether the old password or another one came back; neither is
        // printed.
        if (!changed.decrypted || changed.clear != scratch)
            differs(name, "set a new password for %s, read back %s", who.c_str(),
                    changed.clear == before.clear ? "the old one" : "another one");
        if (changed.name != before.name || changed.privilege != before.privilege ||
            changed.kind != before.kind)
            differs(name, "set %s with privilege %u, read back \"%s\" with privilege %u", who.c_str(),
                    before.privilege, changed.name.c_str(), changed.privilege);
        unsigned char admin[LOCAL_USER_SIZE] = {};
        if (ok("sal_sys_localUser_get", sal_sys_localUser_get(0, admin), "the administrator (index 0)")) {
            refused(name, writeAccount(slot, recText(admin, localuser::NAME), scratch, before), E_EXISTS,
                    "the administrator's name for the scratch account");
            // A refusal must also leave no trace: a platform that wrote part of the record before
            // it found the name taken would show another name or password here.
            Account now;
            if (readAccount(slot, &now) && (now.name != changed.name || now.clear != changed.clear))
                differs(name, "a refused change of %s's name changed the account", who.c_str());
            wipe(&now.clear);
        }
    }
    // Runs even when setting the new password was reported as failed, as the platform may have
    // changed something before it refused.
    ok(name, writeAccount(slot, before.name, before.clear, before), "restoring the old password");
    if (readAccount(slot, &after) && (after.clear != before.clear || after.name != before.name ||
                                      after.privilege != before.privilege || after.kind != before.kind))
        differs(name, "restored %s's password and privilege, read back others", who.c_str());
    noted(name, "set a new password for " + who + ", read back " +
                    (changed.clear == scratch ? "the same" : "another") +
                    "; the administrator's name refused; restored the old password");
    wipe(&before.clear);
    wipe(&changed.clear);
    wipe(&after.clear);
}

// Runs the bench groups one after another, each restoring what it changed before the next starts.
// That order lets the configuration be saved at the end without a trace of the tests in it.
void runLab()
{
    labVlans();
    labAggregation();
    labPoe();
    if (!bench.account.empty())
        labAccount();
    else
        skip("sal_sys_localUser_addByIndex", "needs --account NAME (a scratch account)");
    if (!bench.firmwareUrl.empty())
        labFirmware();
    else
        for (const char* call :
             {"sal_tftp_fwImage_download", "sal_wget_fwImage_download", "sal_sys_fwImageLock_give",
              "sal_sys_fwImageSaveMem_gen", "sal_sys_fwImage_write", "sal_sys_sysinfoVar_set"})
            skip(call, "needs --firmware URL TARGET");
    // Last, after everything was restored: the running configuration saved.
    ok("sal_sys_backupConfig_sync", sal_sys_backupConfig_sync(0));
}

// Calls the kit makes only with --lab (they download or write firmware images,
// change aggregation, membership, PoE or an account, or remove what the
// operator made).
constexpr const char* kNeverMade[] = {
    "sal_tftp_fwImage_download",
    "sal_wget_fwImage_download",
    "sal_sys_fwImageSaveMem_gen",
    "sal_sys_fwImageLock_give",
    "sal_sys_fwImage_write",
    "sal_sys_backupConfig_sync",
    "sal_sys_sysinfoVar_set",
    "sal_sys_localUser_addByIndex",
    "sal_l2_static_macEntry_del",
    "sal_l2_macEntry_clear",
    "sal_trunk_group_del",
    "sal_lacp_activeMode_set",
    "sal_vlan_portAdminVlanMembership_set",
    "sal_vlan_portTrunkAllowedVlan_set",
    "sal_poe_port_pse_enable_set",
    "sal_poe_power_th_type_config_set",
    "sal_poe_port_classification_type_config_set",
    "sal_poe_port_maxpower_config_set",
    "sal_poe_port_reset_set",
};

// One row per write check. The name is only what the skip line shows; the function may make
// several more calls, which then record themselves under their own names.
struct WriteCheck {
    const char* call;  // named on the "skip" line without --write
    void (*run)();
};
constexpr WriteCheck kWrites[] = {
    {"sal_sys_systemName_set", writeSystemName},
    {"sal_sys_tarq_config_set", writeCloudRecord},
    {"sal_sys_time_set", writeTime},
    {"sal_port_descp_set", writePortDescription},
    {"sal_vlan_adminEntry_create", writeVlan},
    {"sal_sys_ip_set", writeBackInPlace},
    {"sal_trunk_staticMember_set", writeOversizedGroup},
    {"cmd_parser_runningFile_print", writeConfigurationPrint},
};

// Returns the exit status for a bad command line, so main can print the text and leave in one
// statement.
int usage()
{
    std::fprintf(
        stderr,
        "usage: tarq-platform-check [--write] [--lab PORT GROUP [--firmware URL TARGET] [--account NAME]]\n"
        "Makes every platform call the agent makes and prints one line per call.\n"
        "  --write                also set each setting, read it back and restore it\n"
        "  --lab PORT GROUP       a switch on a bench: also set and restore VLAN membership,\n"
        "                         trunk sets and PoE on front port PORT (1-based; it must\n"
        "                         have no link), aggregation in group GROUP (1-8, free)\n"
        "  --firmware URL TARGET  with --lab: download URL to the scratch path TARGET (never\n"
        "                         booted) and offer a corrupted copy to the other partition\n"
        "  --account NAME         with --lab: change the password of the scratch account NAME\n"
        "                         (never the administrator) and restore it\n");
    return 2;
}

// Turns a number typed from 1 into an index from 0, so "5" gives 4. Refused are an empty text,
// trailing characters, 0 and anything above 1000; "-1" is refused too, as strtoul turns it into a
// huge value. On refusal the output is left alone.
bool number(const char* text, uint32_t* out)
{
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (!*text || *end || value == 0 || value > 1000) return false;
    *out = uint32_t(value - 1);
    return true;
}

}  // namespace

// Reads the options, learns the port count, settles whether the bench may be used, and only then
// runs the checks: reading first, settings with --write next, the bench last. All of them report
// through the findings, which are printed in one go at the end.
int main(int argc, char** argv)
{
    bool write = false, lab = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--write") == 0) {
            write = true;
        } else if (std::strcmp(argv[i], "--lab") == 0 && i + 2 < argc) {
            lab = true;
            if (!number(argv[i + 1], &bench.port) || !number(argv[i + 2], &bench.group)) return usage();
            i += 2;
        } else if (std::strcmp(argv[i], "--firmware") == 0 && i + 2 < argc) {
            bench.firmwareUrl = argv[i + 1];
            bench.firmwareTarget = argv[i + 2];
            i += 2;
        } else if (std::strcmp(argv[i], "--account") == 0 && i + 1 < argc && *argv[i + 1]) {
            bench.account = argv[++i];
        } else {
            return usage();
        }
    }
    // Checked after the whole line was read, so --firmware and --account may stand before --lab.
    if ((!bench.firmwareUrl.empty() || !bench.account.empty()) && !lab) return usage();
    const std::string rootProblem = checkDeviceRoot();
    if (!rootProblem.empty()) {
        std::fprintf(stderr, "tarq-platform-check: %s\n", rootProblem.c_str());
        return 2;
    }
    // Comes before the first platform call, and after the device root was found usable.
    deviceInit();

    // First of all checks because it sets the number of ports, on which the bench's range check
    // and all port loops depend.
    checkGeneral();
    // Decided before any setting is written, so a refused bench also stops the --write checks and
    // the message that nothing was changed holds.
    if (lab) {
        const std::string refusal = benchRefusal();
        if (!refusal.empty()) {
            std::fprintf(stderr, "tarq-platform-check: refused: %s; nothing was changed\n", refusal.c_str());
            return 2;
        }
    }
    checkTables();
    checkCloudRecord();
    checkTimeRecord();
    checkIdentity();
    checkNetwork();
    checkVlans();
    checkPorts();
    checkCounters();
    checkMacTable();
    checkPoeAndBoard();
    // Without --write, each row still leaves a skip line. The bench may make some of these calls
    // afterwards, which then replaces the skip by what was found.
    for (const WriteCheck& w : kWrites) {
        if (write)
            w.run();
        else
            skip(w.call, "a setting (run with --write)");
    }
    if (lab) runLab();
    // Fills in the calls nobody has mentioned so far. Those the bench made or skipped for a reason
    // of its own already have an entry and keep it.
    for (const char* call : kNeverMade)
        if (!findings.count(call))
            skip(call,
                 lab ? "not made on this bench"
                     : "made only with --lab (firmware, aggregation, membership, PoE, accounts, removals)");

    int failed = 0;
    for (const std::string& name : order) {
        const Finding& f = findings[name];
        // The order of these branches settles what a call with mixed results shows: one problem
        // outweighs any number of successes, and its texts are joined on a single line.
        if (!f.problems.empty()) {
            ++failed;
            std::string text;
            for (const std::string& p : f.problems)
                text += (text.empty() ? "" : "; ") + p;
            std::printf("FAIL %s: %s\n", name.c_str(), text.c_str());
        } else if (!f.skipped.empty()) {
            std::printf("skip %s: %s\n", name.c_str(), f.skipped.c_str());
        } else if (!f.note.empty()) {
            std::printf("ok   %s: %s\n", name.c_str(), f.note.c_str());
        } else {
            std::printf("ok   %s\n", name.c_str());
        }
    }
    // The first number is of different calls and not of how often they were made; the second
    // counts calls with at least one problem, however many they had.
    std::printf("%zu calls, %d differ from what the agent expects\n", order.size(), failed);
    return failed ? 1 : 0;
}
