#include "app/validators.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "app/param_errors.h"
#include "platform/platform.h"

// One part of a dotted-decimal address; the platform converts, the range is ours.
static bool addressPartInRange(const char* part)
{
    int32_t value = static_cast<int32_t>(sys_util_str2ul_ret(part));
    return value >= 0 && value <= 255;
}

// The codes are the table's that services rely on (-1 for a part outside
// 0..255, the splitter's own code for a text it cannot split); "data" says
// which member and what was wrong.
int strIp_validate(const char* text, const char* member)
{
    if (!text) return E_EMPTY;
    const char* name = member ? member : "address";
    const char* rest = text;
    for (int i = 0; i < 3; ++i) {
        char part[128] = {};
        uint32_t step = 0;
        if (const int ret = sys_util_getnext(rest, '.', part, sizeof part, &step); ret != 0)
            return codeError(ret,
                             "%s: part %d cannot be split off (no '.' after it, or 128 characters or more)",
                             name, i + 1);
        part[sizeof part - 1] = '\0';
        if (!addressPartInRange(part))
            return codeError(ADDRESS_PART_OUT_OF_RANGE, "%s: part %d is not from 0 to 255", name, i + 1);
        // Never step past the terminator, whatever the splitter reports.
        size_t left = std::strlen(rest);
        rest += step < left ? step : left;
    }
    return addressPartInRange(rest)
               ? 0
               : codeError(ADDRESS_PART_OUT_OF_RANGE, "%s: part 4 is not from 0 to 255", name);
}

static bool isAsciiLetter(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
static bool isAsciiDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

int systemName_validate(const char* name)
{
    if (!name) return E_EMPTY;
    size_t length = strnlen(name, SYSTEM_NAME_SIZE);
    if (length == 0 || length >= SYSTEM_NAME_SIZE) return E_SYSTEM_NAME;
    if (!isAsciiLetter(static_cast<unsigned char>(name[0]))) return E_SYSTEM_NAME;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '-') return E_SYSTEM_NAME;
    }
    return name[length - 1] == '-' ? E_SYSTEM_NAME : 0;
}

// Converts an address text; false when it is missing or does not convert,
// so no caller ever looks at an unset value.
static bool convertAddress(const char* text, uint32_t* value)
{
    *value = 0;
    if (!text || sys_util_str2Ip(text, value) != 0) {
        *value = 0;
        return false;
    }
    return true;
}

static bool platformAcceptsAddress(uint32_t address)
{
    return sal_util_ipv4addrValid_ret(address, 1) != 0;
}

int dns_validate(const char* first, const char* second)
{
    for (const char* text : {first, second}) {
        uint32_t address;
        if (!convertAddress(text, &address) || !platformAcceptsAddress(address)) return E_IP;
    }
    return 0;
}

int domain_validate(const char* address, const char* gateway, const char* mask)
{
    uint32_t a, g, m;
    // A zero address or gateway skips the platform's check.
    if (!convertAddress(address, &a) || (a != 0 && !platformAcceptsAddress(a))) return E_IP;
    if (!convertAddress(gateway, &g) || (g != 0 && !platformAcceptsAddress(g))) return E_IP;
    // The mask is first needed by the subnet comparisons.
    if (!convertAddress(mask, &m)) return E_GATEWAY;
    if ((g & m) != (a & m)) return E_GATEWAY;  // outside the address's subnet
    if ((g & m) == g) return E_GATEWAY;        // host part all zeros
    if ((g & ~m) == ~m) return E_GATEWAY;      // host part all ones
    return 0;
}
