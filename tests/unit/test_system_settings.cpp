// swxGetSystemSettings and swxSetSystemSettings against the simulated switch.
#include <algorithm>
#include <string>
#include <vector>

#include "app/system_settings.h"
#include "sim/sim.h"
#include "tests/unit/harness.h"

namespace {

std::string adminPassword(const sim::State& s)
{
    std::string clear;
    EXPECT_TRUE(sim::decryptPassword(sim::passwordKey(s), s.users[0].crypt, &clear));
    return clear;
}

// The calls that change system settings.
const std::vector<std::string> kSetters = {"sal_sys_systemName_set", "sal_sys_ip_set",
                                           "sal_sys_gateway_set",    "sal_sys_dhcp_set",
                                           "sal_vlan_mgmtVid_set",   "sal_sys_localUser_addByIndex"};

class SystemSettingsTest : public AgentTest {
   protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        // The pause between reply and changes only matters on a live connection.
        setSystemSettingsApplyDelay(0);
    }
    void TearDown() override
    {
        setSystemSettingsApplyDelay(2);
        AgentTest::TearDown();
    }

    std::vector<std::string> setterCalls()
    {
        std::vector<std::string> calls = journalCalls();
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                                   [](const std::string& c) {
                                       return std::find(kSetters.begin(), kSetters.end(), c) ==
                                              kSetters.end();
                                   }),
                    calls.end());
        return calls;
    }
};

}  // namespace

TEST_F(SystemSettingsTest, GetReportsTheSwitchSettingsInOrder)
{
    sim::updateModel([](sim::State& s) { s.dhcp = true; });
    testing::internal::CaptureStdout();
    JsonPtr answer = call("swxGetSystemSettings");
    std::string printedLines = testing::internal::GetCapturedStdout();
    const cJSON* result = resultOf(answer.get());
    ASSERT_NE(result, nullptr) << printed(answer.get());
    EXPECT_EQ(memberNames(result),
              (std::vector<std::string>{"deviceId", "systemName", "deviceIpAddress", "deviceSubnetMask",
                                        "deviceDefaultGateway", "managementVlan", "adminUsername",
                                        "adminPassword", "dhcpEnabled"}));
    sim::State s = sim::snapshot();
    EXPECT_STREQ(text(result, "systemName"), s.systemName.c_str());
    EXPECT_STREQ(text(result, "deviceIpAddress"), sim::ipText(s.ip).c_str());
    EXPECT_STREQ(text(result, "deviceSubnetMask"), sim::ipText(s.mask).c_str());
    EXPECT_STREQ(text(result, "deviceDefaultGateway"), sim::ipText(s.gateway).c_str());
    EXPECT_EQ(cJSON_GetObjectItem(result, "managementVlan")->valueint, static_cast<int>(s.mgmtVlan));
    EXPECT_STREQ(text(result, "adminUsername"), s.users[0].name.c_str());
    std::string password = adminPassword(s);
    EXPECT_STREQ(text(result, "adminPassword"), password.c_str());
    EXPECT_STREQ(text(result, "dhcpEnabled"), "YES");
    // The password goes to the service only, never to the agent's output.
    EXPECT_EQ(printedLines.find(password), std::string::npos) << printedLines;

    sim::updateModel([](sim::State& st) { st.dhcp = false; });
    JsonPtr off = call("swxGetSystemSettings");
    EXPECT_STREQ(text(resultOf(off.get()), "dhcpEnabled"), "NO");
}

TEST_F(SystemSettingsTest, GetAnswersAFailedReadWithItsCodeOnly)
{
    for (const char* function : {"sal_sys_ip_get", "sal_vlan_mgmtVid_get", "sal_sys_adminCryptPassWD_get",
                                 "sal_util_password_revDecrypt"}) {
        clearFaults();
        setFault(function, 33);
        JsonPtr answer = call("swxGetSystemSettings");  // exactly one answer
        EXPECT_EQ(errorCode(answer.get()), 33) << function;
    }
}

TEST_F(SystemSettingsTest, SetRefusesBadRequestsBeforeChangingAnything)
{
    sim::updateModel([](sim::State& s) {
        s.users[3].name = "backup";
        s.users[3].crypt = sim::encryptPassword(sim::passwordKey(s), "backup-pass");
    });
    std::string name19(19, 'u'), password3 = "abc", password33(33, 'p');
    struct {
        std::string params;
        int code;
    } cases[] = {
        {R"({"version":1,"systemName":"ok"})", -32602},
        {R"({"systemName":"9lives"})", 19},
        {R"({"systemName":""})", 19},
        {R"({"deviceIpAddress":"192.168.0.300"})", -1},
        {R"({"deviceDefaultGateway":"10.9.9.1"})", 22},  // outside the current subnet
        {R"({"deviceSubnetMask":"255.255.x.0"})", 22},
        {R"({"dhcpEnabled":"yes"})", -32602},
        {R"({"dhcpEnabled":"TRUE"})", -32602},
        {R"({"adminUsername":")" + name19 + R"(","adminPassword":"secret1"})", -32602},
        {R"({"adminUsername":"","adminPassword":"secret1"})", -32602},
        {R"({"adminUsername":"root","adminPassword":")" + password3 + R"("})", -32602},
        {R"({"adminUsername":"root","adminPassword":")" + password33 + R"("})", -32602},
        {R"({"adminUsername":"backup","adminPassword":"secret1"})", -32602},  // local user 3's name
        {R"({"managementVlan":4095})", -32602},
        {R"({"managementVlan":-1})", -32602},
        {R"({"managementVlan":77})", -32602},  // no such VLAN
    };
    sim::State before = sim::snapshot();
    auto check = [&](const std::string& params, int code) {
        clearJournal();
        JsonPtr answer = call("swxSetSystemSettings", params);
        EXPECT_EQ(errorCode(answer.get()), code) << params;
        EXPECT_EQ(setterCalls(), std::vector<std::string>{}) << params;
    };
    for (const auto& c : cases)
        check(c.params, c.code);
    // Characters that the switch's account store cannot take, in either text.
    for (std::string bad : {"\\\"", "'", "\\\\", "%", "&", "?", "+"}) {
        check(R"({"adminUsername":"ro)" + bad + R"(ot","adminPassword":"secret1"})", -32602);
        check(R"({"adminUsername":"root","adminPassword":"sec)" + bad + R"(ret1"})", -32602);
    }
    sim::State after = sim::snapshot();
    EXPECT_EQ(after.systemName, before.systemName);
    EXPECT_EQ(after.users[0].name, before.users[0].name);
    EXPECT_EQ(after.users[0].crypt, before.users[0].crypt);
    EXPECT_EQ(after.mgmtVlan, before.mgmtVlan);
}

TEST_F(SystemSettingsTest, AccountBoundsAndManagementVlanBoundsAreAccepted)
{
    sim::updateModel([](sim::State& s) { s.vlans[4094] = sim::Vlan{"top", 0}; });
    struct {
        std::string username;
        std::string password;
    } accounts[] = {{"a", "abcd"}, {std::string(18, 'u'), std::string(32, 'p')}};
    for (const auto& a : accounts) {
        clearJournal();
        JsonPtr answer = call("swxSetSystemSettings", R"({"adminUsername":")" + a.username +
                                                          R"(","adminPassword":")" + a.password + R"("})");
        ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
        sim::State s = sim::snapshot();
        EXPECT_EQ(s.users[0].name, a.username);
        EXPECT_EQ(adminPassword(s), a.password);
    }
    JsonPtr answer = call("swxSetSystemSettings", R"({"managementVlan":4094})");
    ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
    EXPECT_EQ(sim::snapshot().mgmtVlan, 4094u);
}

TEST_F(SystemSettingsTest, OnlyDeviceIdWritesTheCurrentAddressesBack)
{
    sim::State before = sim::snapshot();
    std::vector<JsonPtr> answers =
        dispatch(R"({"jsonrpc":"2.0","id":"s1","method":"swxSetSystemSettings","params":{"deviceId":"x"}})");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(errorCode(answers[0].get()), 0);
    // No name, VLAN or account change; address, mask, gateway and DHCP always.
    EXPECT_EQ(setterCalls(),
              (std::vector<std::string>{"sal_sys_ip_set", "sal_sys_gateway_set", "sal_sys_dhcp_set"}));
    sim::State after = sim::snapshot();
    EXPECT_EQ(after.ip, before.ip);
    EXPECT_EQ(after.mask, before.mask);
    EXPECT_EQ(after.gateway, before.gateway);
    EXPECT_EQ(after.dhcp, before.dhcp);
    EXPECT_EQ(after.mgmtVlan, before.mgmtVlan);
}

TEST_F(SystemSettingsTest, UnreadableCurrentValuesAreNeverWrittenBack)
{
    const std::string allAddresses =
        R"({"deviceIpAddress":"192.168.0.20","deviceSubnetMask":"255.255.255.0","deviceDefaultGateway":"192.168.0.1"})";
    struct {
        const char* failing;
        std::string params;
        int code;  // 0: the request does not need the value
    } cases[] = {
        {"sal_sys_ip_get", "{}", 4},
        {"sal_sys_ip_get", R"({"deviceIpAddress":"192.168.0.20"})", 4},  // the mask is still needed
        {"sal_sys_ip_get", allAddresses, 0},
        {"sal_sys_gateway_get", "{}", 4},
        {"sys_util_ip2Str", "{}", 4},
        {"sal_sys_dhcp_get", "{}", 4},
        {"sal_sys_dhcp_get", R"({"dhcpEnabled":"NO"})", 0},
    };
    for (const auto& c : cases) {
        clearFaults();
        setFault(c.failing, 4);
        clearJournal();
        JsonPtr answer = call("swxSetSystemSettings", c.params);
        EXPECT_EQ(errorCode(answer.get()), c.code) << c.failing << " " << c.params;
        if (c.code != 0) {
            EXPECT_EQ(setterCalls(), std::vector<std::string>{}) << c.failing << " " << c.params;
        }
    }
    sim::State s = sim::snapshot();
    EXPECT_EQ(sim::ipText(s.ip), "192.168.0.20");
    EXPECT_FALSE(s.dhcp);
}

TEST_F(SystemSettingsTest, SetThenGetRoundTrip)
{
    sim::updateModel([](sim::State& s) { s.vlans[20] = sim::Vlan{"mgmt", 0}; });
    JsonPtr answer = call("swxSetSystemSettings", R"({"systemName":"Core-1","deviceIpAddress":"10.1.0.5",
        "deviceSubnetMask":"255.255.255.0","deviceDefaultGateway":"10.1.0.1","dhcpEnabled":"NO",
        "managementVlan":20,"adminUsername":"chief","adminPassword":"s3cret-Pass"})");
    ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
    EXPECT_EQ(printed(resultOf(answer.get())), R"({"deviceId":"AA:BB:CC:DD:EE:FF"})");
    EXPECT_EQ(setterCalls(), kSetters);

    JsonPtr got = call("swxGetSystemSettings");
    const cJSON* result = resultOf(got.get());
    ASSERT_NE(result, nullptr) << printed(got.get());
    EXPECT_STREQ(text(result, "systemName"), "Core-1");
    EXPECT_STREQ(text(result, "deviceIpAddress"), "10.1.0.5");
    EXPECT_STREQ(text(result, "deviceSubnetMask"), "255.255.255.0");
    EXPECT_STREQ(text(result, "deviceDefaultGateway"), "10.1.0.1");
    EXPECT_EQ(cJSON_GetObjectItem(result, "managementVlan")->valueint, 20);
    EXPECT_STREQ(text(result, "adminUsername"), "chief");
    EXPECT_STREQ(text(result, "adminPassword"), "s3cret-Pass");
    EXPECT_STREQ(text(result, "dhcpEnabled"), "NO");
    // The account record travels with its fixed privilege and kind.
    sim::State s = sim::snapshot();
    EXPECT_EQ(s.users[0].privilege, 15u);
    EXPECT_EQ(s.users[0].kind, 2u);
}

TEST_F(SystemSettingsTest, UsernameWithoutPasswordLeavesTheAccountAlone)
{
    sim::State before = sim::snapshot();
    JsonPtr answer = call("swxSetSystemSettings", R"({"adminUsername":"chief"})");
    ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
    std::vector<std::string> calls = setterCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sal_sys_localUser_addByIndex"), 0);
    EXPECT_EQ(sim::snapshot().users[0].name, before.users[0].name);
}

TEST_F(SystemSettingsTest, PlatformFailureFollowsTheSuccessReply)
{
    sim::State before = sim::snapshot();
    setFault("sal_sys_ip_set", 20);
    std::vector<JsonPtr> answers = dispatch(R"({"jsonrpc":"2.0","id":"sys-9","method":"swxSetSystemSettings",
        "params":{"deviceId":"x","systemName":"Renamed","dhcpEnabled":"YES","managementVlan":1,
                  "adminUsername":"chief","adminPassword":"s3cret-Pass"}})");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(printed(answers[0].get()),
              R"({"jsonrpc":"2.0","id":"sys-9","result":{"deviceId":"AA:BB:CC:DD:EE:FF"}})");
    EXPECT_STREQ(text(answers[1].get(), "id"), "sys-9");
    EXPECT_EQ(errorCode(answers[1].get()), 20);
    EXPECT_EQ(setterCalls(), (std::vector<std::string>{"sal_sys_systemName_set", "sal_sys_ip_set"}));
    sim::State after = sim::snapshot();
    EXPECT_EQ(after.systemName, "Renamed");
    EXPECT_EQ(after.dhcp, before.dhcp);
    EXPECT_EQ(after.users[0].name, before.users[0].name);
}
