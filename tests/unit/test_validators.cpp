// The address and name checks of the network and system settings requests.
#include <gtest/gtest.h>

#include <string>

#include "app/param_errors.h"
#include "app/validators.h"
#include "tests/unit/harness.h"

namespace {

struct IpCase {
    const char* text;
    int expected;
    const char* data;  // what the answer's "data" says
};

// Services written to the error table rely on -1 for a part outside 0..255
// and on the splitter's own codes (42 no '.', 24 a part too long).
const IpCase ipCases[] = {
    {"192.168.1.10", 0, ""},
    {"0.0.0.0", 0, ""},
    {"255.255.255.255", 0, ""},
    {nullptr, 497, ""},
    {"192.168.1.256", -1, "deviceIpAddress: part 4 is not from 0 to 255"},
    {"256.1.1.1", -1, "deviceIpAddress: part 1 is not from 0 to 255"},
    {"1.300.1.1", -1, "deviceIpAddress: part 2 is not from 0 to 255"},
    {"1.1.-1.1", -1, "deviceIpAddress: part 3 is not from 0 to 255"},
    {"192.168.0.300", -1, "deviceIpAddress: part 4 is not from 0 to 255"},
    {"abc", 42, "deviceIpAddress: part 1 cannot be split off (no '.' after it, or 128 characters or more)"},
    {"1.2.3", 42, "deviceIpAddress: part 3 cannot be split off (no '.' after it, or 128 characters or more)"},
};

struct DomainCase {
    const char* address;
    const char* gateway;
    const char* mask;
    int expected;
};

const DomainCase domainCases[] = {
    {"192.168.1.10", "192.168.1.1", "255.255.255.0", 0},
    {"192.168.1.10", "192.168.2.1", "255.255.255.0", 22},    // other subnet
    {"192.168.1.10", "192.168.1.0", "255.255.255.0", 22},    // host part all zeros
    {"192.168.1.10", "192.168.1.255", "255.255.255.0", 22},  // host part all ones
    {"10.1.2.3", "10.255.255.254", "255.0.0.0", 0},
    {"192.168.1.10", "192.168.1.1", nullptr, 22},        // mask missing (DHCP on)
    {"192.168.1.10", "192.168.1.1", "255.255.x.0", 22},  // mask does not convert
    {"192.168.1.10", "192.168.1.1", "", 22},
    {"192.168.1.x", "192.168.1.1", "255.255.255.0", 20},  // address does not convert
    {nullptr, "192.168.1.1", "255.255.255.0", 20},
    {"192.168.1.10", "gateway", "255.255.255.0", 20},  // gateway does not convert
    {"192.168.1.10", nullptr, "255.255.255.0", 20},
    {"224.0.0.1", "224.0.0.2", "255.255.255.0", 20},  // refused by the platform
    {"192.168.1.10", "127.0.0.1", "255.0.0.0", 20},
};

std::string show(const char* text)
{
    return text ? '"' + std::string(text) + '"' : std::string("null");
}

}  // namespace

// The platform's conversions are the simulated switch's; they need a device root.
using ValidatorTest = AgentTest;

TEST_F(ValidatorTest, StrIpValidate)
{
    for (const IpCase& c : ipCases) {
        EXPECT_EQ(strIp_validate(c.text, "deviceIpAddress"), c.expected) << show(c.text);
        EXPECT_EQ(takeErrorData(c.expected), c.data) << show(c.text);
    }
}

TEST_F(ValidatorTest, StrIpValidateSurvivesShortAndLongTexts)
{
    // Whatever the splitter makes of them, nothing is read past the text.
    for (const char* text : {"", ".", "1.2", "1.2.3", "1.2.3.", "...."}) {
        int code = strIp_validate(text);
        (void)code;
    }
    std::string longPart(5000, '7');
    EXPECT_NE(strIp_validate((longPart + ".1.1.1").c_str()), 0);
    EXPECT_NE(strIp_validate(("1.1.1." + longPart).c_str()), 0);
}

TEST_F(ValidatorTest, SystemNameValidate)
{
    std::string letters255(255, 'a'), letters256(256, 'a');
    struct {
        const char* name;
        int expected;
    } cases[] = {
        {"Switch-7716", 0},       {"a", 0},          {"A1-b2", 0},
        {letters255.c_str(), 0},  {nullptr, 497},    {"", 19},
        {letters256.c_str(), 19}, {"1switch", 19},   {"-switch", 19},
        {"switch-", 19},          {"my switch", 19}, {"switch_1", 19},
        {"sw\xc3\xa9tch", 19},  // bytes above 127 are neither letters nor digits
    };
    for (const auto& c : cases)
        EXPECT_EQ(systemName_validate(c.name), c.expected) << show(c.name);
}

TEST_F(ValidatorTest, DnsValidate)
{
    EXPECT_EQ(dns_validate("8.8.8.8", "1.1.1.1"), 0);
    EXPECT_EQ(dns_validate(nullptr, "1.1.1.1"), 20);
    EXPECT_EQ(dns_validate("8.8.8.8", nullptr), 20);
    EXPECT_EQ(dns_validate("8.8.8.8", "dns.example"), 20);  // does not convert
    EXPECT_EQ(dns_validate("224.0.0.1", "8.8.8.8"), 20);    // refused by the platform
    EXPECT_EQ(dns_validate("8.8.8.8", "0.0.0.0"), 20);
}

TEST_F(ValidatorTest, DomainValidate)
{
    for (const DomainCase& c : domainCases) {
        EXPECT_EQ(domain_validate(c.address, c.gateway, c.mask), c.expected)
            << show(c.address) << " " << show(c.gateway) << " " << show(c.mask);
    }
}
