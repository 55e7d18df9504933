// The fault sweep: every method of the dispatcher's table is run once with
// the call journal on, and then every platform call (and firmware command)
// that run made is failed in turn through the fault file. Each time the
// service must get what the handler's shape promises (one reply or one error
// object; a request that answers before applying may add one error object
// after its reply), and the agent must go on serving. Under the ASan build
// LeakSanitizer checks that no failure path leaks.
//
// The methods come from the table itself and the calls from the journal, so
// a new handler is swept without editing this file; only its sample request
// has to be added below, and a method without one fails the sweep.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/system_settings.h"
#include "app/tarq_client.h"
#include "sdk/upnp_helper.h"
#include "tests/unit/harness.h"
#include "tests/unit/platform_contract.h"

namespace {

struct Sample {
    const char* method;
    const char* params;
    // Answers its reply before applying (or finishing) the change, so a call
    // failing afterwards may add one error object with the same id.
    bool answersFirst;
    // Puts in place what the request needs to succeed, before every run.
    void (*before)() = nullptr;
};

// Disable removes only the agent's own forwardings: the one it names must be open.
void openForwarding50001()
{
    lockMutex(&fwdListMutex);
    bool open = false;
    for (FwdNode* n = fwdList; n; n = n->next)
        open = open || n->exPort == 50001;
    if (!open) {
        auto* node = static_cast<FwdNode*>(std::malloc(sizeof(FwdNode)));
        *node = FwdNode{80, 50001, 0, time(nullptr), fwdList};
        fwdList = node;
    }
    unlockMutex(&fwdListMutex);
}

// One valid request per method. Firmware takes the refused-download path:
// its whole successful path (a signed image served over HTTP, both partition
// writes) is FirmwareTest's, and the recovery after a refused download is the
// path every call failure of an update leads into.
const Sample kSamples[] = {
    {"dxGetAbout", "{}", false},
    {"dxSetCloudServerUrl", R"({"url":"ws://127.0.0.1:9/","port":"9"})", false},
    {"dxGetStatusUpdateFrequency", "{}", false},
    {"dxSetStatusUpdateFrequency", R"({"frequency":900})", false},
    {"dxGetNetworkSettings", "{}", false},
    {"dxSetNetworkSettings",
     R"({"deviceName":"Lab-Switch-2","deviceIpAddress":"10.20.30.40","deviceSubnetMask":"255.255.0.0",
         "deviceDefaultGateway":"10.20.0.1","dnsServer1":"10.20.0.53","dnsServer2":"9.9.9.9","dhcpEnabled":false})",
     true},
    {"dxGetTimeSettings", "{}", false},
    {"dxSetTimeSettings", R"({"timeZone":"+8:00","daylightSavings":"enabled"})", false},
    {"dxResetDevice", "{}", true},
    {"dxUpdateFirmware", R"({"url":"http://127.0.0.1:1/fw.bin"})", true},
    {"dxEnableRemoteWebUiAccess", R"({"protocol":"https","timeout":600})", false},
    {"dxDisableRemoteWebUiAccess", R"({"ipAddress":"1.2.3.4","port":"50001"})", false, openForwarding50001},
    {"swxGetVlanSettings", "{}", false},
    {"swxSetVlanSettings",
     R"({"settings":[{"id":30,"delete":"NO","name":"cameras","portMembers":[{"number":3,"included":"TRUNK"}]}]})",
     false},
    {"swxGetLinkAggregationSettings", "{}", false},
    {"swxSetLinkAggregationSettings",
     R"({"settings":[{"number":3,"groupId":"1"},{"number":4,"groupId":"1"}]})", false},
    {"swxGetPoeSettings", "{}", false},
    {"swxSetPoeSettings", R"({"settings":[{"number":1,"maxPowerAllocation":"AUTO","poePriority":"High"}]})",
     false},
    {"swxCyclePower", R"({"ports":[2]})", false},
    {"swxGetCurrentPortSettings", "{}", false},
    {"swxSetCurrentPortSettings",
     R"({"settings":[{"number":5,"name":"lab","linkSpeed":"AUTO","duplex":"AUTO"}]})", false},
    {"swxGetMIB", "{}", false},
    {"swxGetMacTable", R"({"offset":0,"limit":20})", false},
    {"swxGetDetailedPortStatistics", R"({"port":1})", false},
    {"swxGetStatus", "{}", false},
    {"swxGetSystemSettings", "{}", false},
    {"swxSetSystemSettings",
     R"({"systemName":"Core-1","deviceIpAddress":"10.1.0.5","deviceSubnetMask":"255.255.255.0",
         "deviceDefaultGateway":"10.1.0.1","dhcpEnabled":"NO","managementVlan":1,
         "adminUsername":"chief","adminPassword":"s3cret-Pass"})",
     true},
};

const Sample* sampleFor(const std::string& method)
{
    for (const Sample& s : kSamples)
        if (method == s.method) return &s;
    return nullptr;
}

// The code every swept call fails with; any platform code would do, this one
// has a text of its own, so an answer that carries it is easy to tell.
constexpr int kFaultCode = 5;

std::vector<std::string> tableMethods()
{
    std::vector<std::string> names;
    for (const MethodEntry& e : dispatchTable())
        if (e.handler) names.emplace_back(e.name);
    return names;
}

class FaultSweep : public AgentTest, public ::testing::WithParamInterface<std::string> {
   protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        initUPnPService();
        // Remote access has no platform call of its own to fail, but its
        // sample must succeed like every other.
        upnpGateway = &kGrantingGateway;
        setSystemSettingsApplyDelay(0);  // the wait for the reply to leave is no part of the sweep
    }
    void TearDown() override
    {
        std::vector<int> open;
        lockMutex(&fwdListMutex);
        for (FwdNode* n = fwdList; n; n = n->next)
            open.push_back(n->exPort);
        unlockMutex(&fwdListMutex);
        for (int port : open)
            deletePortForwarding(port);
        upnpGateway = &miniupnpcGateway;
        setSystemSettingsApplyDelay(2);
        AgentTest::TearDown();
    }
    // A fresh switch under a fresh device root, as for a new test.
    void restart()
    {
        TearDown();
        SetUp();
    }
    std::string request(const Sample& s)
    {
        JsonPtr params(parseJsonString(s.params));
        EXPECT_TRUE(params) << s.method << ": bad sample params";
        if (!params) return "";
        cJSON_AddStringToObject(params.get(), "deviceId", "AA:BB:CC:DD:EE:FF");
        return std::string(R"({"jsonrpc":"2.0","id":"sweep-1","method":")") + s.method + R"(","params":)" +
               printed(params.get()) + "}";
    }
    // Calls of the last run that return a status, and so can be failed, in
    // the order they were first made.
    std::vector<std::string> faultableCalls()
    {
        std::vector<std::string> calls;
        for (const std::string& line : journalLines()) {
            JsonPtr obj(parseJsonString(line.c_str()));
            const char* name = getJsonStringValueForKey(obj.get(), "call");
            if (!name || !getJsonObjectForKey(obj.get(), "result")) continue;
            if (std::find(calls.begin(), calls.end(), name) == calls.end()) calls.emplace_back(name);
        }
        return calls;
    }
};

bool isReply(const cJSON* a)
{
    return getJsonObjectForKey(a, "result") && !getJsonObjectForKey(a, "error");
}

bool isErrorObject(const cJSON* a)
{
    const cJSON* error = getJsonObjectForKey(a, "error");
    return error && !getJsonObjectForKey(a, "result") && errorCode(a) != 0 &&
           cJSON_IsString(cJSON_GetObjectItemCaseSensitive(error, "message"));
}

TEST_P(FaultSweep, EveryPlatformCallFailsInTurnAndTheAgentKeepsServing)
{
    const std::string method = GetParam();
    const Sample* sample = sampleFor(method);
    ASSERT_NE(sample, nullptr) << method << " is in the dispatcher's table but has no sample request here";
    const std::string req = request(*sample);

    auto run = [&] {
        if (sample->before) sample->before();
        return dispatch(req);
    };
    // The run the calls are taken from must itself succeed.
    clearJournal();
    std::vector<JsonPtr> answers = run();
    ASSERT_GE(answers.size(), 1u) << method;
    ASSERT_TRUE(isReply(answers[0].get())) << method << ": the sample failed: " << printed(answers[0].get());
    const std::vector<std::string> calls = faultableCalls();

    int answeredError = 0;
    std::string tolerated;
    for (const std::string& call : calls) {
        restart();
        setFault(call, kFaultCode);
        clearJournal();
        answers = run();
        const std::string where = method + " with " + call + " failing";
        ASSERT_GE(answers.size(), 1u) << where << ": no answer";
        ASSERT_LE(answers.size(), 2u) << where;
        for (const JsonPtr& a : answers) {
            EXPECT_STREQ(text(a.get(), "id"), "sweep-1") << where << ": " << printed(a.get());
            EXPECT_TRUE(isReply(a.get()) || isErrorObject(a.get())) << where << ": " << printed(a.get());
        }
        if (answers.size() == 2) {
            EXPECT_TRUE(sample->answersFirst) << where << ": two answers from a handler that answers once";
            EXPECT_TRUE(isReply(answers[0].get()) && isErrorObject(answers[1].get()))
                << where << ": " << printed(answers[0].get()) << " " << printed(answers[1].get());
        }
        if (isErrorObject(answers.back().get()))
            ++answeredError;
        else
            tolerated += " " + call;

        // The agent keeps serving: with the fault gone the same request succeeds.
        clearFaults();
        std::vector<JsonPtr> again = run();
        ASSERT_GE(again.size(), 1u) << where << ": no answer after the fault ended";
        EXPECT_TRUE(isReply(again[0].get()))
            << where << ": after the fault ended: " << printed(again[0].get());
    }
    std::printf("[sweep] %s: %zu calls swept, %d answered an error, %zu tolerated%s\n", method.c_str(),
                calls.size(), answeredError, calls.size() - static_cast<size_t>(answeredError),
                tolerated.empty() ? "" : (":" + tolerated).c_str());
    std::fflush(stdout);
}

// The porting table's "used by" column is true of what the request does: every
// platform call the sample makes names the request in its row.
TEST_P(FaultSweep, ItsCallsNameItInThePlatformTable)
{
    const std::string method = GetParam();
    const Sample* sample = sampleFor(method);
    ASSERT_NE(sample, nullptr) << method;
    const auto rows = contract::tableRows(contract::readFile(TARQ_SOURCE_DIR "/docs/platform-calls.md"));
    if (sample->before) sample->before();
    clearJournal();
    ASSERT_GE(dispatch(request(*sample)).size(), 1u) << method;
    std::set<std::string> calls;
    for (const std::string& line : journalLines()) {
        JsonPtr obj(parseJsonString(line.c_str()));
        const char* name = getJsonStringValueForKey(obj.get(), "call");
        if (name && !contract::platformName(name).empty()) calls.insert(contract::platformName(name));
    }
    for (const std::string& call : calls) {
        auto row = rows.find(call);
        if (row == rows.end()) {
            ADD_FAILURE() << call << " has no row in docs/platform-calls.md";
            continue;
        }
        const std::string& usedBy = row->second.cells.size() > 3 ? row->second.cells[3] : "";
        const std::regex word("\\b" + method + "\\b");
        EXPECT_TRUE(std::regex_search(usedBy, word))
            << method << " calls " << call << ", whose row in docs/platform-calls.md does not name it";
    }
}

INSTANTIATE_TEST_SUITE_P(DispatcherTable, FaultSweep, ::testing::ValuesIn(tableMethods()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The sample table names only methods the dispatcher serves: a renamed or
// removed method must not leave a sample behind that nothing sweeps.
TEST(FaultSweepSamples, NameOnlyMethodsOfTheDispatchersTable)
{
    const std::vector<std::string> methods = tableMethods();
    for (const Sample& s : kSamples)
        EXPECT_NE(std::find(methods.begin(), methods.end(), s.method), methods.end()) << s.method;
}

}  // namespace
