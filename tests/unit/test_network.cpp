// dxGetNetworkSettings and dxSetNetworkSettings against the simulated switch.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "tests/unit/harness.h"

namespace {

// A complete static set request, which individual tests vary.
const char* const kStaticRequest =
    R"({"deviceName":"Lab-Switch-2","deviceIpAddress":"10.20.30.40","deviceSubnetMask":"255.255.0.0",
        "deviceDefaultGateway":"10.20.0.1","dnsServer1":"10.20.0.53","dnsServer2":"9.9.9.9","dhcpEnabled":false})";

// The calls that change the network settings.
const std::vector<std::string> kSetters = {"sal_sys_systemName_set", "sal_sys_ip_set", "sal_sys_gateway_set",
                                           "sal_sys_dns_set", "sal_sys_dhcp_set"};

// Tests either compare the model with what the agent reports or compare the journal with kSetters.
// That list is in the order in which the agent has to apply the settings, DHCP last.
class NetworkTest : public AgentTest {
   protected:
    // The setters journaled since the last clearJournal(), in call order.
    std::vector<std::string> setterCalls()
    {
        // Reads and other platform calls are dropped and the rest keeps its order, so one
        // comparison with kSetters shows a missing, repeated or misplaced setter.
        std::vector<std::string> calls = journalCalls();
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                                   [](const std::string& c) {
                                       return std::find(kSetters.begin(), kSetters.end(), c) ==
                                              kSetters.end();
                                   }),
                    calls.end());
        return calls;
    }

    // Changes the model directly, without a request to the agent.
    void setDhcp(bool on)
    {
        sim::updateModel([on](sim::State& s) { s.dhcp = on; });
    }

    void writeResolver(const std::string& content)
    {
        std::filesystem::create_directories(root + "/etc");
        // The stream is a temporary that closes at the end of this statement, so the content is on
        // disk before the agent reads the file.
        std::ofstream(root + "/etc/resolv.conf") << content;
    }
};

}  // namespace

TEST_F(NetworkTest, GetReportsTheSwitchSettingsInOrder)
{
    JsonPtr answer = call("dxGetNetworkSettings");
    const cJSON* result = resultOf(answer.get());
    ASSERT_NE(result, nullptr) << printed(answer.get());
    EXPECT_EQ(memberNames(result),
              (std::vector<std::string>{"deviceId", "deviceName", "deviceIpAddress", "deviceSubnetMask",
                                        "deviceDefaultGateway", "dhcpEnabled", "dnsServer1", "dnsServer2",
                                        "webPagePort"}));
    // The expected values come from the model and not from literals, so the test still holds when
    // the default switch gets other settings.
    sim::State s = sim::snapshot();
    EXPECT_STREQ(text(result, "deviceName"), s.systemName.c_str());
    EXPECT_STREQ(text(result, "deviceIpAddress"), sim::ipText(s.ip).c_str());
    EXPECT_STREQ(text(result, "deviceSubnetMask"), sim::ipText(s.mask).c_str());
    EXPECT_STREQ(text(result, "deviceDefaultGateway"), sim::ipText(s.gateway).c_str());
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(result, "dhcpEnabled")));
    // DHCP is off in the default switch, so both servers are the configured static ones.
    EXPECT_STREQ(text(result, "dnsServer1"), sim::ipText(s.dns1).c_str());
    EXPECT_STREQ(text(result, "dnsServer2"), sim::ipText(s.dns2).c_str());
    EXPECT_EQ(cJSON_GetObjectItem(result, "webPagePort")->valueint, 80);
}

TEST_F(NetworkTest, GetUnderDhcpTakesDnsFromTheResolverFile)
{
    // A line of 311 characters, to see what an over-long entry does to the one after it.
    std::string longLine = "nameserver " + std::string(300, '1');
    // A nameserver line takes its place even when its address cannot be used. The IPv6, wordless
    // and over-long entries each leave dnsServer1 empty and put the next server in dnsServer2.
    // Other lines take no place, and a third server is ignored.
    struct {
        const char* name;
        std::string file;  // "-" for no file at all
        const char* dns1;
        const char* dns2;
    } cases[] = {
        {"no file", "-", "", ""},
        {"two servers", "nameserver 1.1.1.1\nnameserver 8.8.8.8\nnameserver 4.4.4.4\n", "1.1.1.1", "8.8.8.8"},
        {"IPv6 first", "# resolver\nnameserver 2001:db8::1\nnameserver 10.0.0.53\n", "", "10.0.0.53"},
        {"one server", "search lan\nnameserver 9.9.9.9\n", "9.9.9.9", ""},
        {"no word", "nameserver\nnameserver 9.9.9.9\n", "", "9.9.9.9"},
        {"over-long line", longLine + "\nnameserver 4.4.4.4\n", "", "4.4.4.4"},
    };
    setDhcp(true);
    for (const auto& c : cases) {
        // Each case starts without the file of the one before. Removing a file that does not exist
        // is no error, which the first case needs.
        std::filesystem::remove(root + "/etc/resolv.conf");
        if (c.file != "-") writeResolver(c.file);
        // Cleared for each case, so that the count of static DNS reads below belongs to this
        // request alone.
        clearJournal();
        JsonPtr answer = call("dxGetNetworkSettings");
        const cJSON* result = resultOf(answer.get());
        ASSERT_NE(result, nullptr) << c.name << ": " << printed(answer.get());
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(result, "dhcpEnabled"))) << c.name;
        EXPECT_STREQ(text(result, "dnsServer1"), c.dns1) << c.name;
        EXPECT_STREQ(text(result, "dnsServer2"), c.dns2) << c.name;
        std::vector<std::string> calls = journalCalls();
        // With DHCP on, the configured servers must not even be read, or they could be mistaken
        // for the ones in use.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "sal_sys_staticDns_get"), 0) << c.name;
    }
}

TEST_F(NetworkTest, GetAnswersAFailedReadWithItsCode)
{
    // The static DNS read is reached because DHCP is off in the default switch; with DHCP on, its
    // fault would go unnoticed.
    for (const char* function : {"sal_sys_systemName_get", "sal_sys_gateway_get", "sal_sys_staticDns_get"}) {
        clearFaults();
        setFault(function, 4);
        JsonPtr answer = call("dxGetNetworkSettings");
        EXPECT_EQ(errorCode(answer.get()), 4) << function;
        // The settings read before the failure are not sent: the answer is an error without a
        // partial result.
        EXPECT_EQ(resultOf(answer.get()), nullptr) << function;
    }
}

TEST_F(NetworkTest, SetRefusesBadRequestsBeforeChangingAnything)
{
    struct {
        const char* params;
        int code;
    } cases[] = {
        {R"({"version":1,"deviceName":"a","deviceIpAddress":"10.0.0.2","deviceSubnetMask":"255.0.0.0",
             "deviceDefaultGateway":"10.0.0.1","dnsServer1":"8.8.8.8","dnsServer2":"8.8.4.4"})",
         -32602},
        // Static addressing needs address, mask and gateway.
        {R"({"deviceName":"a","deviceIpAddress":"10.0.0.2","deviceDefaultGateway":"10.0.0.1",
             "dnsServer1":"8.8.8.8","dnsServer2":"8.8.4.4","dhcpEnabled":false})",
         -32602},
        // Under DHCP a missing address is the validator's business.
        {R"({"deviceName":"a","dnsServer1":"8.8.8.8","dnsServer2":"8.8.4.4","dhcpEnabled":true})", 497},
        {R"({"deviceIpAddress":"10.0.0.2","deviceSubnetMask":"255.0.0.0","deviceDefaultGateway":"10.0.0.1",
             "dnsServer1":"8.8.8.8","dnsServer2":"8.8.4.4"})",
         497},
        {R"({"deviceName":"1st","deviceIpAddress":"10.0.0.2","deviceSubnetMask":"255.0.0.0",
             "deviceDefaultGateway":"10.0.0.1","dnsServer1":"8.8.8.8","dnsServer2":"8.8.4.4"})",
         19},
        {R"({"deviceName":"a","deviceIpAddress":"10.0.0.256","deviceSubnetMask":"255.0.0.0",
             "deviceDefaultGateway":"10.0.0.1","dnsServer1":"8.8.8.8","dnsServer2":"8.8.4.4"})",
         -1},
        {R"({"deviceName":"a","deviceIpAddress":"10.0.0.2","deviceSubnetMask":"255.0.0.0",
             "deviceDefaultGateway":"10.0.0.1","dnsServer1":"8.8.8.8"})",
         20},
        {R"({"deviceName":"a","deviceIpAddress":"192.168.1.10","deviceSubnetMask":"255.255.255.0",
             "deviceDefaultGateway":"192.168.2.1","dnsServer1":"8.8.8.8","dnsServer2":"8.8.4.4"})",
         22},
        {R"({"deviceName":"a","deviceIpAddress":"192.168.1.10","deviceDefaultGateway":"192.168.1.1",
             "dnsServer1":"8.8.8.8","dnsServer2":"8.8.4.4","dhcpEnabled":true})",
         22},
    };
    sim::State before = sim::snapshot();
    for (const auto& c : cases) {
        clearJournal();
        JsonPtr answer = call("dxSetNetworkSettings", c.params);
        EXPECT_EQ(errorCode(answer.get()), c.code) << c.params;
        EXPECT_EQ(setterCalls(), std::vector<std::string>{}) << c.params;
    }
    sim::State after = sim::snapshot();
    EXPECT_EQ(after.systemName, before.systemName);
    EXPECT_EQ(after.ip, before.ip);
    EXPECT_EQ(after.gateway, before.gateway);
}

TEST_F(NetworkTest, SetThenGetRoundTrip)
{
    JsonPtr answer = call("dxSetNetworkSettings", kStaticRequest);
    ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
    // The reply carries the switch's own ID and none of the new settings, so they have to be read
    // back with a second request.
    EXPECT_EQ(printed(resultOf(answer.get())), R"({"deviceId":"AA:BB:CC:DD:EE:FF"})");
    // The order is checked as well: name, address, gateway, DNS, then DHCP.
    EXPECT_EQ(setterCalls(), kSetters);

    JsonPtr got = call("dxGetNetworkSettings");
    const cJSON* result = resultOf(got.get());
    ASSERT_NE(result, nullptr) << printed(got.get());
    EXPECT_STREQ(text(result, "deviceName"), "Lab-Switch-2");
    EXPECT_STREQ(text(result, "deviceIpAddress"), "10.20.30.40");
    EXPECT_STREQ(text(result, "deviceSubnetMask"), "255.255.0.0");
    EXPECT_STREQ(text(result, "deviceDefaultGateway"), "10.20.0.1");
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(result, "dhcpEnabled")));
    EXPECT_STREQ(text(result, "dnsServer1"), "10.20.0.53");
    EXPECT_STREQ(text(result, "dnsServer2"), "9.9.9.9");
}

TEST_F(NetworkTest, SwitchingDhcpOnWritesTheStaticSettingsFirst)
{
    // The same settings as kStaticRequest except for the DHCP flag, so the two tests differ in
    // that one value.
    JsonPtr answer =
        call("dxSetNetworkSettings", R"({"deviceName":"Lab-Switch-2","deviceIpAddress":"10.20.30.40",
        "deviceSubnetMask":"255.255.0.0","deviceDefaultGateway":"10.20.0.1","dnsServer1":"10.20.0.53",
        "dnsServer2":"9.9.9.9","dhcpEnabled":true})");
    ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
    // The full list is expected with DHCP on too: the static settings are not skipped, and DHCP is
    // switched on after they are written.
    EXPECT_EQ(setterCalls(), kSetters);
    // The static servers stay configured for when DHCP is switched off again.
    sim::State s = sim::snapshot();
    EXPECT_TRUE(s.dhcp);
    EXPECT_EQ(sim::ipText(s.dns1), "10.20.0.53");
    EXPECT_EQ(sim::ipText(s.dns2), "9.9.9.9");
}

TEST_F(NetworkTest, PlatformFailureFollowsTheSuccessReply)
{
    // Taken before the request, because the address is the setting that must stay as it was.
    std::string before = sim::ipText(sim::snapshot().ip);
    setFault("sal_sys_ip_set", 20);
    // The request has an id of its own, so that both answers can be matched to it. Dropping the
    // first character of kStaticRequest removes its opening brace, so its members continue the
    // params object after deviceId, and the last brace closes the request.
    std::vector<JsonPtr> answers = dispatch(
        std::string(
            R"({"jsonrpc":"2.0","id":"net-7","method":"dxSetNetworkSettings","params":{"deviceId":"x",)") +
        std::string(kStaticRequest).substr(1) + "}");
    // One request gets two answers here. Success is sent before the settings are applied, so a
    // client has to be ready for an error with the same id afterwards.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(printed(answers[0].get()),
              R"({"jsonrpc":"2.0","id":"net-7","result":{"deviceId":"AA:BB:CC:DD:EE:FF"}})");
    EXPECT_STREQ(text(answers[1].get(), "id"), "net-7");
    EXPECT_EQ(errorCode(answers[1].get()), 20);
    // Applied up to the failing step, nothing after it.
    EXPECT_EQ(setterCalls(), (std::vector<std::string>{"sal_sys_systemName_set", "sal_sys_ip_set"}));
    sim::State s = sim::snapshot();
    // The new name stays in place although the next step failed, so a failure does not undo the
    // steps before it.
    EXPECT_EQ(s.systemName, "Lab-Switch-2");
    EXPECT_EQ(sim::ipText(s.ip), before);
    // The configuration is saved all the same.
    std::vector<std::string> calls = journalCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "cmd_parser_runningFile_print"), calls.end());
}
