// Requests a careless or hostile service may send, and platform texts the
// service must still be able to read: NULs inside texts, numbers that are no
// integers, bytes that are not UTF-8, and a state the switch cannot save.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "sim/sim.h"
#include "tests/unit/harness.h"

namespace fs = std::filesystem;

class RequestFaultsTest : public AgentTest {
   protected:
    bool journaled(const std::string& name)
    {
        std::vector<std::string> calls = journalCalls();
        return std::find(calls.begin(), calls.end(), name) != calls.end();
    }
};

// A text cut at its NUL would be another text: another method, another id, a
// shorter password. None of them is used; nothing is changed.
TEST_F(RequestFaultsTest, ATextHoldingANulIsRefusedNeverCut)
{
    struct Case {
        const char* request;
        int code;
        const char* id;           // the id the error object carries, or null for none
        const char* mustNotCall;  // a platform call the cut text would have made
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":"1","method":"dxGetAbout\u0000x","params":{"deviceId":"d"}})", -32600, "1",
         "sal_sys_macAddr_get"},
        {R"({"jsonrpc":"2.0","id":"abc\u0000zzz","method":"dxGetAbout","params":{"deviceId":"d"}})", -32600,
         nullptr, "sal_sys_macAddr_get"},
        {R"({"jsonrpc":"2.0","id\u0000":"7","method":"dxGetAbout","params":{"deviceId":"d"}})", -32600,
         nullptr, "sal_sys_macAddr_get"},
        {R"({"jsonrpc":"2.0","id":"2","method\u0000":"dxGetAbout","params":{"deviceId":"d"}})", -32600, "2",
         "sal_sys_macAddr_get"},
        {R"({"jsonrpc":"2.0","id":"3","method":"swxSetVlanSettings","params":{"deviceId":"d","settings":)"
         R"([{"id":30,"name":"cam\u0000eras","delete":"NO","portMembers":[]}]}})",
         -32602, "3", "sal_vlan_adminEntry_create"},
        {R"({"jsonrpc":"2.0","id":"4","method":"swxSetSystemSettings","params":{"deviceId":"d",)"
         R"("adminUsername":"admin","adminPassword":"abcd\u0000efghijklmnop"}})",
         -32602, "4", "sal_sys_localUser_addByIndex"},
        {R"({"jsonrpc":"2.0","id":"5","method":"swxSetSystemSettings","params":{"deviceId":"d",)"
         R"("adminUsername":"admin","adminPassword\u0000":"abcdefghijklmnop"}})",
         -32602, "5", "sal_sys_localUser_addByIndex"},
        {R"({"jsonrpc":"2.0","id":"6","method":"dxGetAbout","params":{"deviceId":"d\u0000e"}})", -32602, "6",
         "sal_sys_macAddr_get"},
    };
    for (const Case& c : cases) {
        clearJournal();
        std::vector<JsonPtr> answers = dispatch(c.request);
        ASSERT_EQ(answers.size(), 1u) << c.request;
        const cJSON* answer = answers[0].get();
        EXPECT_EQ(errorCode(answer), c.code) << c.request;
        if (c.id)
            EXPECT_STREQ(text(answer, "id"), c.id) << c.request;
        else
            EXPECT_EQ(getJsonObjectForKey(answer, "id"), nullptr) << c.request;
        EXPECT_FALSE(journaled(c.mustNotCall)) << c.request;
    }
}

// Integer members take numbers with an integral value only; true, 1.5 and
// "600" are refused instead of being read as 1 or 0.
TEST_F(RequestFaultsTest, IntegerMembersTakeOnlyIntegralNumbers)
{
    struct Case {
        const char* method;
        const char* params;
        int code;
    } cases[] = {
        {"swxSetVlanSettings",
         R"({"settings":[{"id":true,"name":"renamed","delete":"NO","portMembers":[]}]})", -32602},
        {"swxSetVlanSettings", R"({"settings":[{"id":1.5,"name":"renamed","delete":"NO","portMembers":[]}]})",
         -32602},
        {"swxSetVlanSettings",
         R"({"settings":[{"id":1,"name":"default","delete":"NO","portMembers":[{"number":true,"included":"NONE"}]}]})",
         -32602},
        {"swxSetCurrentPortSettings",
         R"({"settings":[{"number":1.5,"name":"x","linkSpeed":"AUTO","duplex":"AUTO"}]})", -32602},
        {"swxSetLinkAggregationSettings", R"({"settings":[{"number":true,"groupId":"1"}]})", -32602},
        {"dxSetStatusUpdateFrequency", R"({"frequency":true})", -32602},
        {"dxSetStatusUpdateFrequency", R"({"frequency":"600"})", -32602},
        {"dxSetStatusUpdateFrequency", R"({"frequency":60.5})", -32602},
        {"swxSetSystemSettings", R"({"managementVlan":1.5})", -32602},
        {"dxSetStatusUpdateFrequency", R"({"frequency":600.0})", 0},  // the same number as 600
        {"swxSetVlanSettings", R"({"settings":[{"id":1,"name":"default","delete":"NO","portMembers":[]}]})",
         0},
    };
    for (const Case& c : cases) {
        clearJournal();
        JsonPtr answer = call(c.method, c.params);
        EXPECT_EQ(errorCode(answer.get()), c.code) << c.method << " " << c.params;
        if (c.code != 0) {
            EXPECT_FALSE(journaled("sal_vlan_name_set")) << c.params;
            EXPECT_FALSE(journaled("sal_sys_tarq_config_set")) << c.params;
        }
    }
    char name[40] = {};
    ASSERT_EQ(sal_vlan_name_get(1, name), 0);
    EXPECT_STREQ(name, "default");
}

// Members whose absence has a meaning (the value stays, DHCP off, http, a
// forwarding that never expires) are refused when sent as a kind their reader
// would take for absent, 0 or false; the forms they take still work.
TEST_F(RequestFaultsTest, MembersOfAnotherKindAreRefusedNotMisread)
{
    const std::string network =
        R"({"deviceName":"Lab-2","deviceIpAddress":"10.20.30.40","deviceSubnetMask":"255.255.0.0",)"
        R"("deviceDefaultGateway":"10.20.0.1","dnsServer1":"10.20.0.53","dnsServer2":"9.9.9.9","dhcpEnabled":)";
    struct Case {
        const char* method;
        std::string params;
        int code;
        const char* mustNotCall;  // a call the misread request would have made
    } cases[] = {
        {"dxSetNetworkSettings", network + R"("true"})", -32602, "sal_sys_dhcp_set"},
        {"dxSetNetworkSettings", network + R"({}})", -32602, "sal_sys_dhcp_set"},
        {"swxSetSystemSettings", R"({"dhcpEnabled":true})", -32602, "sal_sys_dhcp_set"},
        {"swxSetSystemSettings", R"({"systemName":7})", -32602, "sal_sys_dhcp_set"},
        {"swxSetSystemSettings", R"({"deviceIpAddress":["10.0.0.2"]})", -32602, "sal_sys_dhcp_set"},
        {"swxSetSystemSettings", R"({"adminUsername":"ops","adminPassword":12345678})", -32602,
         "sal_sys_dhcp_set"},
        {"dxSetTimeSettings", R"({"timeZone":"0:0","daylightSavings":"disabled","currentTime":1700000000})",
         -32602, "sal_sys_time_set"},
        {"dxEnableRemoteWebUiAccess", R"({"protocol":true})", -32602, nullptr},
        {"dxEnableRemoteWebUiAccess", R"({"timeout":"60"})", -32602, nullptr},
    };
    for (const Case& c : cases) {
        clearJournal();
        JsonPtr answer = call(c.method, c.params);
        EXPECT_EQ(errorCode(answer.get()), c.code) << c.method << " " << c.params;
        if (c.mustNotCall) {
            EXPECT_FALSE(journaled(c.mustNotCall)) << c.params;
        }
    }
    // The number and flag forms of dhcpEnabled, and null for absent (off).
    struct Kept {
        const char* value;
        bool dhcp;
    } kept[] = {{"true", true}, {"1", true}, {"false", false}, {"0", false}, {"null", false}};
    for (const Kept& k : kept) {
        JsonPtr answer = call("dxSetNetworkSettings", network + k.value + "}");
        EXPECT_EQ(errorCode(answer.get()), 0) << k.value << " " << printed(answer.get());
        EXPECT_EQ(sim::snapshot().dhcp, k.dhcp) << k.value;
    }
    EXPECT_EQ(errorCode(call("swxSetSystemSettings", R"({"dhcpEnabled":"YES","systemName":null})").get()), 0);
    EXPECT_TRUE(sim::snapshot().dhcp);
}

// A system name holding a Latin-1 byte must not make the reply an invalid
// text frame, which the service would drop together with the connection.
TEST_F(RequestFaultsTest, PlatformTextThatIsNotUtf8IsRepaired)
{
    sim::updateModel([](sim::State& s) { s.systemName = "Caf\xe9-1"; });
    JsonPtr answer = call("dxGetNetworkSettings");
    EXPECT_STREQ(text(resultOf(answer.get()), "deviceName"), "Caf\xEF\xBF\xBD-1");
}

// A change the switch cannot save fails the call as a failed flash write
// would; the agent answers that error and the switch keeps what it had.
TEST_F(RequestFaultsTest, AChangeThatCannotBeSavedIsAnsweredWithTheSaveError)
{
    const std::string blocker = root + "/sim/state.json.tmp." + std::to_string(getpid());
    fs::create_directories(blocker);  // the temporary state file cannot be written
    JsonPtr answer = call("dxSetStatusUpdateFrequency", R"({"frequency":900})");
    EXPECT_EQ(errorCode(answer.get()), 13);
    JsonPtr now = call("dxGetStatusUpdateFrequency");
    EXPECT_NE(getJsonIntValueForKey(resultOf(now.get()), "frequency"), 900);

    fs::remove(blocker);
    EXPECT_EQ(errorCode(call("dxSetStatusUpdateFrequency", R"({"frequency":900})").get()), 0);
    sim::rebind(root);  // a restart keeps what was acknowledged
    now = call("dxGetStatusUpdateFrequency");
    EXPECT_EQ(getJsonIntValueForKey(resultOf(now.get()), "frequency"), 900);
}
