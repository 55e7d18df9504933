// System settings as one group: system name, management address, DHCP use,
// management VLAN and the administrator account.
//
// The administrator password travels to and from the service in the clear,
// as the protocol asks, but nothing here prints it, and every local buffer
// that held it is wiped before its memory is reused.
#include "app/system_settings.h"
#include "app/rpc_errors.h"

#include <cstring>

#include "app/address_text.h"
#include "app/handlers.h"
#include "app/param_errors.h"
#include "app/replies.h"
#include "app/secret.h"
#include "app/validators.h"
#include "linux/platform_api.h"
#include "platform/platform.h"
#include "platform/records.h"

static unsigned applyDelaySeconds = 2;

void setSystemSettingsApplyDelay(unsigned seconds)
{
    applyDelaySeconds = seconds;
}

void swxGetSystemSettingsHandle(cJSON* request)
{
    if (!checkCommonParams(request)) return;

    char name[SYSTEM_NAME_SIZE] = {};
    uint32_t address = 0, mask = 0, gateway = 0, vlan = 0, dhcp = 0;
    AddressText addressText, maskText, gatewayText;
    char crypt[CRYPT_SIZE] = {};
    char password[CLEAR_PASSWORD_SIZE] = {};
    WipeOnExit wipeCrypt(crypt, sizeof crypt), wipePassword(password, sizeof password);

    int ret = sal_sys_systemName_get(name);
    name[sizeof name - 1] = '\0';
    if (ret == 0) ret = sal_sys_ip_get(&address, &mask);
    if (ret == 0) ret = sal_sys_gateway_get(&gateway);
    if (ret == 0) ret = addressToText(address, addressText);
    if (ret == 0) ret = addressToText(mask, maskText);
    if (ret == 0) ret = addressToText(gateway, gatewayText);
    if (ret == 0) ret = sal_vlan_mgmtVid_get(&vlan);
    if (ret == 0) ret = sal_sys_dhcp_get(&dhcp);
    if (ret == 0) ret = sal_sys_adminCryptPassWD_get(crypt);
    crypt[sizeof crypt - 1] = '\0';
    if (ret == 0) ret = sal_util_password_revDecrypt(crypt, password);
    password[sizeof password - 1] = '\0';
    if (ret != 0) return sendError(request, ret);

    const char* username = fds_sys_adminUsername_ret();
    cJSON* result;
    JsonPtr reply = beginReply(request, &result);
    addJsonObjectStringItem(result, "systemName", name);
    addJsonObjectStringItem(result, "deviceIpAddress", addressText);
    addJsonObjectStringItem(result, "deviceSubnetMask", maskText);
    addJsonObjectStringItem(result, "deviceDefaultGateway", gatewayText);
    addJsonObjectDoubleItem(result, "managementVlan", vlan);
    addJsonObjectStringItem(result, "adminUsername", username ? username : "");
    addJsonObjectStringItem(result, "adminPassword", password);
    addJsonObjectStringItem(result, "dhcpEnabled", dhcp != 0 ? "YES" : "NO");
    sendReply(std::move(reply));
}

namespace {
// A checked set request. Address texts point either into the request or at
// the current values below, so the record is filled in place and never copied.
struct SystemRequest {
    const char* name = nullptr;  // null: the name stays
    const char* address = nullptr;
    const char* mask = nullptr;
    const char* gateway = nullptr;
    char currentAddress[32] = {};
    char currentMask[32] = {};
    char currentGateway[32] = {};
    uint32_t dhcp = 1;
    uint32_t vlan = 0;                    // 0: the management VLAN stays
    const char* adminUsername = nullptr;  // both or neither: the account stays
    const char* adminPassword = nullptr;
};
}  // namespace

static constexpr size_t MAX_USERNAME = 18;
static constexpr size_t MIN_PASSWORD = 4;
static constexpr size_t MAX_PASSWORD = 32;
static constexpr const char* FORBIDDEN_ACCOUNT_CHARS = "\"'\\%&?+";

// Dotted-decimal text of a current address; 0 or the conversion's code.
static int currentText(int readResult, uint32_t address, char (&text)[32])
{
    if (readResult != 0) return readResult;
    AddressText converted;
    int ret = addressToText(address, converted);
    std::memcpy(text, converted, sizeof converted);
    return ret;
}

// Missing address texts become the switch's current ones. A current value
// that could not be read is never written back in its place (that would move
// the switch to 0.0.0.0): the request is answered with the read's code, but
// only when it needed that value. 0 or that code.
static int fillAddresses(const cJSON* params, SystemRequest& req)
{
    uint32_t address = 0, mask = 0, gateway = 0;
    int ipRead = sal_sys_ip_get(&address, &mask);
    int gatewayRead = sal_sys_gateway_get(&gateway);
    req.address = getJsonStringValueForKey(params, "deviceIpAddress");
    req.mask = getJsonStringValueForKey(params, "deviceSubnetMask");
    req.gateway = getJsonStringValueForKey(params, "deviceDefaultGateway");
    int ret = 0;
    if (!req.address && (ret = currentText(ipRead, address, req.currentAddress)) == 0)
        req.address = req.currentAddress;
    if (ret == 0 && !req.mask && (ret = currentText(ipRead, mask, req.currentMask)) == 0)
        req.mask = req.currentMask;
    if (ret == 0 && !req.gateway && (ret = currentText(gatewayRead, gateway, req.currentGateway)) == 0)
        req.gateway = req.currentGateway;
    return ret;
}

static int checkAddresses(const SystemRequest& req)
{
    int ret = req.name ? systemName_validate(req.name) : 0;
    if (ret == 0) ret = strIp_validate(req.address, "deviceIpAddress");
    if (ret == 0) ret = strIp_validate(req.gateway, "deviceDefaultGateway");
    if (ret == 0) ret = domain_validate(req.address, req.gateway, req.mask);
    return ret;
}

// "YES", "NO" or, when missing, the current DHCP use; 0, -32602 or the
// failed read's code.
static int readDhcp(const cJSON* params, SystemRequest& req)
{
    const char* text = getJsonStringValueForKey(params, "dhcpEnabled");
    if (!text) {
        // Kept as it is; a failed read must not switch DHCP on or off.
        return sal_sys_dhcp_get(&req.dhcp);
    }
    if (std::strcmp(text, "YES") == 0)
        req.dhcp = 1;
    else if (std::strcmp(text, "NO") == 0)
        req.dhcp = 0;
    else
        return paramError("dhcpEnabled: not \"YES\" or \"NO\"");
    return 0;
}

static bool lengthWithin(const char* text, size_t low, size_t high)
{
    size_t length = strnlen(text, high + 1);
    return length >= low && length <= high;
}

// Whether another local user (index 1..7) already has this name; 0, -32602
// for a taken name, or the failing call's code.
static int checkNameFree(const char* username)
{
    for (uint32_t index = 1; index < LOCAL_USER_SLOTS; ++index) {
        unsigned char record[LOCAL_USER_SIZE] = {};
        // The record carries that user's password too.
        WipeOnExit wipe(record, sizeof record);
        if (int ret = sal_sys_localUser_get(index, record); ret != 0) return ret;
        record[localuser::NAME + localuser::NAME_SIZE - 1] = 0;
        if (std::strcmp(recText(record, localuser::NAME), username) == 0)
            return paramError("adminUsername: another local user has this name");
    }
    return 0;
}

// The new administrator account, when both name and password are given;
// either one alone leaves the account as it is. 0 or the code to answer.
static int readAdminAccount(const cJSON* params, SystemRequest& req)
{
    const char* username = getJsonStringValueForKey(params, "adminUsername");
    const char* password = getJsonStringValueForKey(params, "adminPassword");
    if (!username || !password) return 0;
    if (!lengthWithin(username, 1, MAX_USERNAME))
        return paramError("adminUsername: not 1 to %zu characters", MAX_USERNAME);
    if (!lengthWithin(password, MIN_PASSWORD, MAX_PASSWORD))
        return paramError("adminPassword: not %zu to %zu characters", MIN_PASSWORD, MAX_PASSWORD);
    if (std::strpbrk(username, FORBIDDEN_ACCOUNT_CHARS))
        return paramError("adminUsername: holds one of %s", FORBIDDEN_ACCOUNT_CHARS);
    if (std::strpbrk(password, FORBIDDEN_ACCOUNT_CHARS))
        return paramError("adminPassword: holds one of %s", FORBIDDEN_ACCOUNT_CHARS);
    if (int ret = checkNameFree(username); ret != 0) return ret;
    req.adminUsername = username;
    req.adminPassword = password;
    return 0;
}

// A VLAN other than 0 must exist; taken unsigned, so negative ids are refused.
static int readManagementVlan(const cJSON* params, SystemRequest& req)
{
    int vlan = 0;
    if (!getJsonIntegerForKey(params, "managementVlan", &vlan))
        return paramError("managementVlan: not an integer");
    req.vlan = static_cast<uint32_t>(vlan);
    if (req.vlan == 0) return 0;
    if (req.vlan >= 4095 || sal_vlan_adminEntryExist_ret(req.vlan) == 0)
        return paramError("managementVlan: no VLAN with this id");
    return 0;
}

// The members read as texts. Each one left out keeps its value, so one of
// another kind (true for "YES") must be refused, not taken for absent.
static constexpr const char* TEXT_MEMBERS[] = {"systemName",           "deviceIpAddress", "deviceSubnetMask",
                                               "deviceDefaultGateway", "dhcpEnabled",     "adminUsername",
                                               "adminPassword"};

static int textMembersReadable(const cJSON* params)
{
    for (const char* key : TEXT_MEMBERS) {
        const char* text = nullptr;
        if (!getJsonTextForKey(params, key, &text)) return paramError("%s: not a text", key);
    }
    return 0;
}

// Every check, in order, before anything changes; 0 or the code to answer.
static int readSystemRequest(const cJSON* params, SystemRequest& req)
{
    int ret = textMembersReadable(params);
    if (ret != 0) return ret;
    req.name = getJsonStringValueForKey(params, "systemName");
    ret = fillAddresses(params, req);
    if (ret == 0) ret = checkAddresses(req);
    if (ret == 0) ret = readDhcp(params, req);
    if (ret == 0) ret = readAdminAccount(params, req);
    if (ret == 0) ret = readManagementVlan(params, req);
    return ret;
}

// Converts a text the checks have passed; 0 should it not convert after all.
static uint32_t toAddress(const char* text)
{
    uint32_t value = 0;
    if (sys_util_str2Ip(text, &value) != 0) value = 0;
    return value;
}

// Writes the administrator account (user index 0).
static int writeAdminAccount(const char* username, const char* password)
{
    sys_userInfo_t user{};
    WipeOnExit wipe(user.bytes, sizeof user.bytes);
    // The checks bound both lengths well below their fields.
    std::strncpy(reinterpret_cast<char*>(user.bytes + localuser::NAME), username, localuser::NAME_SIZE - 1);
    std::strncpy(reinterpret_cast<char*>(user.bytes + localuser::PASSWORD), password,
                 localuser::PASSWORD_SIZE - 1);
    recSet<uint32_t>(user.bytes, localuser::PRIVILEGE, 15);
    recSet<uint32_t>(user.bytes, localuser::KIND, 2);
    return sal_sys_localUser_addByIndex(0, user);
}

// Applies a checked request in order, stopping at the first failure; 0 or
// the failing call's code. Address, mask and gateway are always written.
static int applySystemRequest(const SystemRequest& req)
{
    int ret = req.name ? sal_sys_systemName_set(req.name) : 0;
    if (ret == 0) ret = sal_sys_ip_set(toAddress(req.address), toAddress(req.mask));
    if (ret == 0) ret = sal_sys_gateway_set(toAddress(req.gateway));
    if (ret != 0) return ret;
    sal_sys_dhcp_set(req.dhcp);  // its result is not part of the answer
    if (req.vlan != 0 && (ret = sal_vlan_mgmtVid_set(req.vlan)) != 0) return ret;
    if (req.adminUsername) ret = writeAdminAccount(req.adminUsername, req.adminPassword);
    return ret;
}

void swxSetSystemSettingsHandle(cJSON* request)
{
    const cJSON* params = checkCommonParams(request);
    if (!params) return;
    SystemRequest req;
    if (int ret = readSystemRequest(params, req); ret != 0) return sendError(request, ret);

    sendDeviceIdReply(request);
    // Let the reply leave before a new address can cut the connection.
    if (applyDelaySeconds > 0) osSleep(applyDelaySeconds);
    // A failure now follows the success reply as an error for the same id.
    if (int ret = applySystemRequest(req); ret != 0) sendError(request, ret);
}
