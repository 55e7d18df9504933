// What a refused request says about itself: every -32602 names the member
// and the rule in "data", code and message as always; other codes keep an
// empty "data". The table covers every method of the dispatcher's table that
// changes or acts, so a new one fails here until its bad requests are added.
#include <set>
#include <string>

#include "app/replies.h"
#include "app/rpc_errors.h"
#include "app/system_settings.h"
#include "app/tarq_client.h"
#include "sdk/upnp_helper.h"
#include "tests/unit/harness.h"

namespace {

// One row is a request and the error it must draw. The message has no field, because expectAnswer
// derives it from the code through errorMessage.
struct BadRequest {
    const char* method;
    // Spliced as text, so it must open with a brace directly followed by a member, or be exactly
    // "{}"; a space inside empty braces would leave a stray comma in the request.
    const char* params;  // deviceId is added when missing
    int code;
    // Compared whole, not searched for, so the member path, index and wording all count; ""
    // expects an empty text.
    const char* data;
};

// The prefix has 15 characters, so the URL comes to 265 bytes, past the limit of 255.
const std::string kLongUrl = "ws://127.0.0.1/" + std::string(250, 'p');
// One character more than the 127 a port name may have.
const std::string kLongName = std::string(128, 'n');

const BadRequest kBadRequests[] = {
    // The common check and the dispatcher's own, whatever the method.
    {"dxResetDevice", R"({"deviceId":5})", -32602, "deviceId: missing or not a text"},
    {"dxResetDevice", R"({"version":1})", -32602, "version: not 0"},
    {"swxSetSystemSettings", R"({"systemName":"a\u0000b"})", -32602, "params: a text holds a NUL character"},

    {"dxSetCloudServerUrl", R"({"port":"9"})", -32602, "url: missing or not a text"},
    {"dxSetCloudServerUrl", R"({"url":"http://127.0.0.1/","port":"9"})", -32602,
     "url: not a ws:// or wss:// URL the agent can connect to"},
    {"dxSetCloudServerUrl", R"({"url":"ws://127.0.0.1/"})", -32602, "port: missing or not a text"},
    {"dxSetCloudServerUrl", R"({"url":"ws://127.0.0.1/","port":"65536"})", -32602,
     "port: not a number from 1 to 65535"},

    {"dxSetStatusUpdateFrequency", R"({"frequency":"60"})", -32602, "frequency: not an integer"},
    {"dxSetStatusUpdateFrequency", R"({"frequency":86401})", -32602,
     "frequency: not from 0 to 86400 seconds"},

    {"dxSetNetworkSettings", R"({"dhcpEnabled":"true"})", -32602, "dhcpEnabled: not true, false or a number"},
    {"dxSetNetworkSettings", R"({"deviceName":"a","deviceIpAddress":"10.0.0.2","dhcpEnabled":false})", -32602,
     "deviceSubnetMask: missing with DHCP off"},
    // Malformed addresses keep the table's codes (-1 for a part outside
    // 0..255, the splitter's 42), and "data" names the member and the part.
    {"dxSetNetworkSettings",
     R"({"deviceName":"a","deviceIpAddress":"192.168.0.300","deviceSubnetMask":"255.255.255.0",
         "deviceDefaultGateway":"192.168.0.1","dnsServer1":"8.8.8.8","dnsServer2":"1.1.1.1"})",
     -1, "deviceIpAddress: part 4 is not from 0 to 255"},
    {"dxSetNetworkSettings",
     R"({"deviceName":"a","deviceIpAddress":"10.0.0.2","deviceSubnetMask":"255.0.0.0",
         "deviceDefaultGateway":"abc","dnsServer1":"8.8.8.8","dnsServer2":"1.1.1.1"})",
     42, "deviceDefaultGateway: part 1 cannot be split off (no '.' after it, or 128 characters or more)"},
    // A platform code without a recorded text has none.
    {"dxSetNetworkSettings",
     R"({"deviceName":"a","deviceIpAddress":"10.0.0.2","deviceSubnetMask":"255.0.0.0",
         "deviceDefaultGateway":"10.0.0.1","dnsServer1":"8.8.8.x","dnsServer2":"1.1.1.1"})",
     20, ""},

    {"dxSetTimeSettings", R"({"daylightSavings":"enabled"})", -32602,
     "timeZone: missing, empty or not a text"},
    {"dxSetTimeSettings", R"({"timeZone":"+8:00","daylightSavings":"on"})", -32602,
     R"(daylightSavings: not "enabled" or "disabled")"},
    {"dxSetTimeSettings", R"({"timeZone":"eight","daylightSavings":"enabled"})", -32602,
     R"(timeZone: not an offset H:MM such as "+5:30")"},
    // In the switch's own zone: a local time sent with a new zone is not read.
    {"dxSetTimeSettings", R"({"timeZone":"0:00","daylightSavings":"enabled","currentTime":"noon"})", -32602,
     "currentTime: not a local time YYYY-MM-DDTHH:MM:SS"},

    {"dxUpdateFirmware", R"({})", -32602, "url: missing or not a text"},
    {"dxUpdateFirmware", R"({"url":"file:///etc/passwd"})", -32602,
     "url: not an http://, https:// or tftp:// URL the switch can fetch"},

    {"dxEnableRemoteWebUiAccess", R"({"protocol":"ftp"})", -32602, R"(protocol: not "http" or "https")"},
    {"dxEnableRemoteWebUiAccess", R"({"timeout":"60"})", -32602, "timeout: not a number"},
    {"dxDisableRemoteWebUiAccess", R"({"port":"50001"})", -32602, "ipAddress: missing or not a text"},
    {"dxDisableRemoteWebUiAccess", R"({"ipAddress":"1.2.3.4","port":"50001"})", -32602,
     "port: no forwarding this agent opened"},

    {"swxSetVlanSettings", R"({})", -32602, "settings: missing"},
    {"swxSetVlanSettings",
     R"({"settings":[{"id":30,"delete":"NO","name":"a","portMembers":[]},{"id":5000,"delete":"NO"}]})",
     -32602, "settings[1].id: not an integer from 0 to 4095"},
    {"swxSetVlanSettings", R"({"settings":[{"id":30,"delete":"maybe"}]})", -32602,
     R"(settings[0].delete: not "YES" or "NO")"},
    {"swxSetVlanSettings", R"({"settings":[{"id":1,"delete":"YES"}]})", -32602,
     "settings[0].id: the default VLAN, which cannot be deleted"},
    {"swxSetVlanSettings",
     R"({"settings":[{"id":30,"delete":"NO","name":"c",
         "portMembers":[{"number":3,"included":"TRUNK"},{"number":4,"included":"ALL"}]}]})",
     -32602, "settings[0].portMembers[1].included: not ACCESS, TRUNK, CUSTOM or NONE"},

    {"swxSetLinkAggregationSettings", R"({"settings":[{"number":19,"groupId":"1"}]})", -32602,
     "settings[0].number: not a front port from 1 to 18"},
    {"swxSetLinkAggregationSettings",
     R"({"settings":[{"number":3,"groupId":"1"},{"number":4,"groupId":"9"}]})", -32602,
     R"(settings[1].groupId: not "NORMAL" or a group from 1 to 8)"},

    {"swxSetPoeSettings", R"({"settings":[{"number":17,"maxPowerAllocation":"AUTO","poePriority":"Low"}]})",
     -32602, "settings[0].number: not a PoE port from 1 to 16"},
    {"swxSetPoeSettings", R"({"settings":[{"number":2,"maxPowerAllocation":"20W","poePriority":"Low"}]})",
     -32602, "settings[0].maxPowerAllocation: not DISABLED, AUTO, 7W, 15.4W or 30.0W"},
    {"swxSetPoeSettings", R"({"settings":[{"number":2,"maxPowerAllocation":"AUTO","poePriority":"Urgent"}]})",
     -32602, "settings[0].poePriority: not Low, High or Critical"},
    {"swxCyclePower", R"({"ports":[]})", -32602, "ports: missing or empty"},
    {"swxCyclePower", R"({"ports":[2,17]})", -32602, "ports[1]: not a PoE port from 1 to 16"},

    {"swxSetCurrentPortSettings", R"({"settings":[{"number":5,"name":"x","linkSpeed":"AUTO"}]})", -32602,
     "settings[0].duplex: missing or not a text"},
    {"swxSetCurrentPortSettings",
     R"({"settings":[{"number":17,"name":"up","linkSpeed":"10Mbps","duplex":"AUTO"}]})", -32602,
     "settings[0].linkSpeed: 10Mbps is not offered on an uplink"},
    {"swxSetCurrentPortSettings",
     R"({"settings":[{"number":5,"name":"x","linkSpeed":"AUTO","duplex":"BOTH"}]})", -32602,
     "settings[0].duplex: not AUTO, FULL or HALF"},

    {"swxSetSystemSettings", R"({"dhcpEnabled":true})", -32602, "dhcpEnabled: not a text"},
    {"swxSetSystemSettings", R"({"dhcpEnabled":"true"})", -32602, R"(dhcpEnabled: not "YES" or "NO")"},
    {"swxSetSystemSettings", R"({"managementVlan":77})", -32602, "managementVlan: no VLAN with this id"},
    {"swxSetSystemSettings", R"({"adminUsername":"chief","adminPassword":"abc"})", -32602,
     "adminPassword: not 4 to 32 characters"},
    {"swxSetSystemSettings", R"({"deviceIpAddress":"192.168.0.300"})", -1,
     "deviceIpAddress: part 4 is not from 0 to 255"},

    // Reading requests with parameters of their own.
    {"swxGetMacTable", R"({"offset":0,"limit":1001})", -32602, "limit: more than 1000"},
    {"swxGetDetailedPortStatistics", R"({"port":19})", -32602, "port: not a front port from 1 to 18"},
};

// Sends requests through the dispatcher as raw text and checks the one error that comes back. Both
// tests that send requests go through expectAnswer, so a change there affects every row.
class ParamErrors : public AgentTest {
   protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        initUPnPService();
        // With no delay, nothing waits for settings to be applied. The value is set through a free
        // function rather than on the fixture, so it outlasts the test unless TearDown replaces
        // it.
        setSystemSettingsApplyDelay(0);
    }
    // Runs after a failed assertion too, so later tests in the same process do not inherit the
    // zero delay. The 2 is a literal, not a value remembered by SetUp.
    void TearDown() override
    {
        setSystemSettingsApplyDelay(2);
        AgentTest::TearDown();
    }
    // Adds the device id by text: "{}" is replaced outright, params that mention "deviceId" go
    // unchanged (the row with 5 needs this), and anything else gets the id in front, so
    // {"version":1} becomes {"deviceId":"AA:BB:CC:DD:EE:FF","version":1}. A failed ASSERT leaves
    // only this helper, so the caller's loop goes on with the next row.
    void expectAnswer(const std::string& method, const std::string& params, int code, const std::string& data)
    {
        // Sent as written: parsed and printed again, a \u0000 would be cut
        // to the text before it and the request would no longer hold it.
        const std::string withDevice = params == "{}" ? R"({"deviceId":"AA:BB:CC:DD:EE:FF"})"
                                       : params.find("\"deviceId\"") != std::string::npos
                                           ? params
                                           : R"({"deviceId":"AA:BB:CC:DD:EE:FF",)" + params.substr(1);
        std::vector<JsonPtr> answers = dispatch(R"({"jsonrpc":"2.0","id":"1","method":")" + method +
                                                R"(","params":)" + withDevice + "}");
        // Must come before front(), which is undefined on an empty vector. More than one answer to
        // a single request is a failure as well.
        ASSERT_EQ(answers.size(), 1u) << method;
        // The error pointer below leads into this tree, so the answer has to stay alive until the
        // last check.
        JsonPtr answer = std::move(answers.front());
        const cJSON* error = getJsonObjectForKey(answer.get(), "error");
        // Cut at 160 characters so that a request built from an overlong text does not flood the
        // failure output.
        const std::string where = method + " " + params.substr(0, 160);
        // Fatal, because the checks below read members of the error object; a request that was
        // accepted ends here with its answer printed.
        ASSERT_NE(error, nullptr) << where << ": " << printed(answer.get());
        EXPECT_EQ(errorCode(answer.get()), code) << where;
        // Compares the characters, not the pointers, so the message must be the recorded one for
        // this very code.
        EXPECT_STREQ(text(error, "message"), errorMessage(code)) << where;
        EXPECT_EQ(std::string(text(error, "data")), data) << where;
    }
};

// One SetUp serves the whole table, so the rows share the agent's state. Some depend on it:
// managementVlan 77 expects that no such VLAN exists, and port 50001 expects that no earlier row
// opened a forwarding. A row that succeeded could upset those after it.
TEST_F(ParamErrors, EveryBadRequestNamesTheMemberAndTheRule)
{
    for (const BadRequest& r : kBadRequests)
        expectAnswer(r.method, r.params, r.code, r.data);
}

// Texts too long for their records, built rather than written out.
TEST_F(ParamErrors, TooLongTextsSayHowLong)
{
    // The port is valid, which leaves the length of the URL as the only thing to report.
    expectAnswer("dxSetCloudServerUrl", R"({"url":")" + kLongUrl + R"(","port":"9"})", -32602,
                 "url: longer than 255 bytes");
    // Number, speed and duplex are all valid, so the 128 characters of the name are the one broken
    // rule.
    expectAnswer(
        "swxSetCurrentPortSettings",
        R"({"settings":[{"number":5,"name":")" + kLongName + R"(","linkSpeed":"AUTO","duplex":"AUTO"}]})",
        -32602, "settings[0].name: longer than 127 characters");
}

// Compares in one direction, from the dispatcher's table to the rows. One row is enough to count a
// method as covered; whether each of its rules has a row is not checked.
TEST_F(ParamErrors, EveryMethodThatChangesOrActsHasBadRequests)
{
    // Holds strings rather than pointers, so names match by content, and the many rows of one
    // method collapse into one entry.
    std::set<std::string> covered;
    for (const BadRequest& r : kBadRequests)
        covered.insert(r.method);
    for (const MethodEntry& e : dispatchTable()) {
        // Entries without a handler and those that only read are passed over; the rows for
        // swxGetMacTable and swxGetDetailedPortStatistics are therefore extra. EXPECT lets one run
        // list every method that lacks rows.
        if (e.handler && e.kind != METHOD_READS) {
            EXPECT_TRUE(covered.count(e.name)) << e.name << " has no bad requests in kBadRequests";
        }
    }
}

}  // namespace
