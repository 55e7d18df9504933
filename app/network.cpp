// Management-interface settings: system name, IPv4 address, mask, gateway,
// DHCP use and DNS servers.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "app/address_text.h"
#include "app/config_areas.h"
#include "app/handlers.h"
#include "app/param_errors.h"
#include "app/replies.h"
#include "app/rpc_errors.h"
#include "app/validators.h"
#include "platform/device.h"
#include "platform/platform.h"

// The DNS servers in use under DHCP, from the resolver file: the words after
// "nameserver" on the first two lines that mention it. A word that is not an
// IPv4 address leaves its text empty but still uses up its place. A missing
// or unreadable file leaves both empty.
static_assert(sizeof(AddressText) >= INET_ADDRSTRLEN);
static void readResolverDns(AddressText& dns1, AddressText& dns2)
{
    std::memset(dns1, 0, sizeof dns1);
    std::memset(dns2, 0, sizeof dns2);
    FILE* file = std::fopen(devicePath("/etc/resolv.conf").c_str(), "r");
    if (!file) return;
    AddressText* targets[] = {&dns1, &dns2};
    int counted = 0;
    char line[128];
    while (counted < 2 && std::fgets(line, sizeof line, file)) {
        const char* mention = std::strstr(line, "nameserver");
        if (!mention) continue;
        char word[128] = {};
        in_addr parsed;
        // An accepted IPv4 word is at most 15 characters; writing it back
        // from its value keeps that bound visible.
        if (std::sscanf(mention, "nameserver %127s", word) == 1 && inet_pton(AF_INET, word, &parsed) == 1)
            inet_ntop(AF_INET, &parsed, *targets[counted], sizeof *targets[counted]);
        ++counted;
    }
    std::fclose(file);
}

// The two configured DNS servers as text; 0 or the failing call's code.
static int readStaticDns(AddressText& dns1, AddressText& dns2)
{
    uint32_t first = 0, second = 0;
    int ret = sal_sys_staticDns_get(&first, &second);
    if (ret == 0) ret = addressToText(first, dns1);
    if (ret == 0) ret = addressToText(second, dns2);
    return ret;
}

void dxGetNetworkSettingsHandler(cJSON* request)
{
    if (!checkCommonParams(request)) return;

    char name[SYSTEM_NAME_SIZE] = {};
    uint32_t dhcp = 0, address = 0, mask = 0, gateway = 0;
    AddressText addressText, maskText, gatewayText;
    int ret = sal_sys_systemName_get(name);
    name[sizeof name - 1] = '\0';
    if (ret == 0) ret = sal_sys_dhcp_get(&dhcp);
    if (ret == 0) ret = sal_sys_ip_get(&address, &mask);
    if (ret == 0) ret = addressToText(address, addressText);
    if (ret == 0) ret = addressToText(mask, maskText);
    if (ret == 0) ret = sal_sys_gateway_get(&gateway);
    if (ret == 0) ret = addressToText(gateway, gatewayText);
    if (ret != 0) return sendError(request, ret);

    AddressText dns1, dns2;
    if (dhcp == 1) {
        readResolverDns(dns1, dns2);
    } else if ((ret = readStaticDns(dns1, dns2)) != 0) {
        return sendError(request, ret);
    }

    cJSON* result;
    JsonPtr reply = beginReply(request, &result);
    addJsonObjectStringItem(result, "deviceName", name);
    addJsonObjectStringItem(result, "deviceIpAddress", addressText);
    addJsonObjectStringItem(result, "deviceSubnetMask", maskText);
    addJsonObjectStringItem(result, "deviceDefaultGateway", gatewayText);
    addJsonObjectBoolItem(result, "dhcpEnabled", dhcp != 0);
    addJsonObjectStringItem(result, "dnsServer1", dns1);
    addJsonObjectStringItem(result, "dnsServer2", dns2);
    addJsonObjectIntItem(result, "webPagePort", 80);
    sendReply(std::move(reply));
}

namespace {
// The texts of a set request, as the service sent them (null when absent).
struct NetworkRequest {
    const char* name;
    const char* address;
    const char* mask;
    const char* gateway;
    const char* dns1;
    const char* dns2;
    bool dhcp;
};
}  // namespace

// Every check of a set request, before anything changes; 0 or the code to answer.
static int checkNetworkRequest(const NetworkRequest& req)
{
    if (!req.dhcp && !req.address) return paramError("deviceIpAddress: missing with DHCP off");
    if (!req.dhcp && !req.mask) return paramError("deviceSubnetMask: missing with DHCP off");
    if (!req.dhcp && !req.gateway) return paramError("deviceDefaultGateway: missing with DHCP off");
    int ret = systemName_validate(req.name);
    if (ret == 0) ret = strIp_validate(req.address, "deviceIpAddress");
    if (ret == 0) ret = strIp_validate(req.gateway, "deviceDefaultGateway");
    if (ret == 0) ret = dns_validate(req.dns1, req.dns2);
    if (ret == 0) ret = domain_validate(req.address, req.gateway, req.mask);
    return ret;
}

// Converts a text the checks have passed. They guarantee it converts; the
// value still starts at 0 so nothing unset can reach the platform.
static uint32_t toAddress(const char* text)
{
    uint32_t value = 0;
    if (text && sys_util_str2Ip(text, &value) != 0) value = 0;
    return value;
}

// Applies a checked request, static settings first and DHCP last, stopping at
// the first failure; 0 or the failing call's code.
static int applyNetworkRequest(const NetworkRequest& req)
{
    int ret = 0;
    if (req.name) ret = sal_sys_systemName_set(req.name);
    if (ret == 0 && req.address) ret = sal_sys_ip_set(toAddress(req.address), toAddress(req.mask));
    if (ret == 0) ret = sal_sys_gateway_set(toAddress(req.gateway));
    if (ret == 0) ret = sal_sys_dns_set(toAddress(req.dns1), toAddress(req.dns2));
    if (ret == 0) ret = sal_sys_dhcp_set(req.dhcp ? 1 : 0);
    return ret;
}

void dxSetNetworkSettingsHandler(cJSON* request)
{
    const cJSON* params = checkCommonParams(request);
    if (!params) return;
    // "true" or "1" would read as off: only a number or true/false is taken.
    int dhcp = 0;
    if (!getJsonNumberForKey(params, "dhcpEnabled", &dhcp))
        return sendError(request, paramError("dhcpEnabled: not true, false or a number"));
    NetworkRequest req{
        getJsonStringValueForKey(params, "deviceName"),
        getJsonStringValueForKey(params, "deviceIpAddress"),
        getJsonStringValueForKey(params, "deviceSubnetMask"),
        getJsonStringValueForKey(params, "deviceDefaultGateway"),
        getJsonStringValueForKey(params, "dnsServer1"),
        getJsonStringValueForKey(params, "dnsServer2"),
        dhcp != 0,
    };
    if (int ret = checkNetworkRequest(req); ret != 0) return sendError(request, ret);

    // Answer before changing anything: a new address may cut the connection.
    sendDeviceIdReply(request);
    // A failure now follows the success reply as an error for the same id.
    if (int ret = applyNetworkRequest(req); ret != 0) sendError(request, ret);
}

// The members of a captured management record, in the order they are
// written back.
static constexpr const char* MANAGEMENT_MEMBERS[] = {"address", "mask", "gateway",       "dns1",
                                                     "dns2",    "dhcp", "managementVlan"};
constexpr size_t MANAGEMENT_COUNT = std::size(MANAGEMENT_MEMBERS);

int captureManagement(cJSON* management)
{
    uint32_t value[MANAGEMENT_COUNT] = {};
    int ret = sal_sys_ip_get(&value[0], &value[1]);
    if (ret == 0) ret = sal_sys_gateway_get(&value[2]);
    if (ret == 0) ret = sal_sys_staticDns_get(&value[3], &value[4]);
    if (ret == 0) ret = sal_sys_dhcp_get(&value[5]);
    if (ret == 0) ret = sal_vlan_mgmtVid_get(&value[6]);
    if (ret != 0) return ret;
    for (size_t i = 0; i < MANAGEMENT_COUNT; ++i)
        addJsonObjectDoubleItem(management, MANAGEMENT_MEMBERS[i], value[i]);
    return 0;
}

int restoreManagement(const cJSON* management)
{
    uint32_t value[MANAGEMENT_COUNT] = {};
    for (size_t i = 0; i < MANAGEMENT_COUNT; ++i) {
        const cJSON* member = getJsonObjectForKey(management, MANAGEMENT_MEMBERS[i]);
        if (!cJSON_IsNumber(member)) return RPC_INTERNAL_ERROR;
        value[i] = static_cast<uint32_t>(cJSON_GetNumberValue(member));
    }
    int ret = sal_sys_ip_set(value[0], value[1]);
    if (ret == 0) ret = sal_sys_gateway_set(value[2]);
    if (ret == 0) ret = sal_sys_dns_set(value[3], value[4]);
    if (ret == 0) ret = sal_sys_dhcp_set(value[5]);
    if (ret == 0) ret = sal_vlan_mgmtVid_set(value[6]);
    return ret;
}
