// dxEnableRemoteWebUiAccess / dxDisableRemoteWebUiAccess, the forwarding list
// and the lease pass, against a gateway the test plays.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/rpc_errors.h"
#include "sdk/upnp_helper.h"
#include "tests/unit/harness.h"

namespace {

// The gateway's side: its mappings, what it was asked, and how it fails.
struct FakeGateway {
    std::mutex lock;
    bool present = true;
    int externalIpResult = 0;
    int addResult = 0;
    int readResult = 0;
    std::map<std::string, std::string> mappings;  // external port -> internal port
    std::vector<std::string> deleted;             // external ports, in order
    std::vector<int> slots;                       // slot of every discovery
} gw;

const UpnpGatewayOps kFakeOps = {
    [](int slot) {
        std::lock_guard<std::mutex> g(gw.lock);
        gw.slots.push_back(slot);
        return gw.present ? 0 : -1;
    },
    [](int) {},
    [](int, char* ip) {
        std::strcpy(ip, "1.2.3.4");
        return gw.externalIpResult;
    },
    [](int, const char* ex, const char* in, const char* desc) {
        std::lock_guard<std::mutex> g(gw.lock);
        if (gw.addResult != 0 || std::strcmp(desc, "Tarq:UPnP:Port") != 0)
            return gw.addResult ? gw.addResult : 402;
        gw.mappings[ex] = in;
        return 0;
    },
    [](int, const char* ex) {
        std::lock_guard<std::mutex> g(gw.lock);
        return gw.readResult != 0 ? gw.readResult : gw.mappings.count(ex) ? 0 : 714;
    },
    [](int, const char* ex) {
        std::lock_guard<std::mutex> g(gw.lock);
        gw.deleted.push_back(ex);
        return gw.mappings.erase(ex) ? 0 : 714;
    },
};

std::vector<FwdNode> forwardings()
{
    std::vector<FwdNode> out;
    lockMutex(&fwdListMutex);
    for (FwdNode* n = fwdList; n; n = n->next)
        out.push_back(*n);
    unlockMutex(&fwdListMutex);
    return out;
}

class RemoteAccessTest : public AgentTest {
   protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        initUPnPService();
        // The lease thread's passes run on the real clock and would race the
        // passes these tests run by hand (a negative lifetime is over at once),
        // so it is stopped in its pause, where it holds nothing.
        static std::once_flag leaseThreadStopped;
        std::call_once(leaseThreadStopped, [] {
            fwdingStop = 1;
            cancelThread(fwdingThread);
            waitForThreadExit(fwdingThread);
        });
        upnpGateway = &kFakeOps;
        expireForwardings(0);
        for (const FwdNode& n : forwardings())
            deletePortForwarding(n.exPort);
        std::lock_guard<std::mutex> g(gw.lock);
        gw.present = true;
        gw.externalIpResult = gw.addResult = gw.readResult = 0;
        gw.mappings.clear();
        gw.deleted.clear();
        gw.slots.clear();
    }
    void TearDown() override
    {
        for (const FwdNode& n : forwardings())
            deletePortForwarding(n.exPort);
        upnpGateway = &miniupnpcGateway;
        AgentTest::TearDown();
    }
};

}  // namespace

TEST_F(RemoteAccessTest, EnableForwardsAHighPortToTheWebPortOfTheProtocol)
{
    struct {
        const char* params;
        const char* protocol;
        const char* inPort;
    } cases[] = {
        {R"({"protocol":"https"})", "https", "443"},
        {R"({})", "http", "80"},
        {R"({"protocol":"http"})", "http", "80"},
    };
    for (const auto& c : cases) {
        JsonPtr answer = call("dxEnableRemoteWebUiAccess", c.params);
        const cJSON* result = resultOf(answer.get());
        ASSERT_NE(result, nullptr) << printed(answer.get());
        EXPECT_EQ(memberNames(result),
                  (std::vector<std::string>{"deviceId", "protocol", "ipAddress", "port"}));
        EXPECT_STREQ(text(result, "protocol"), c.protocol);
        EXPECT_STREQ(text(result, "ipAddress"), "1.2.3.4");
        int port = std::atoi(text(result, "port"));
        EXPECT_GE(port, 49152);
        EXPECT_LE(port, 65535);
        EXPECT_EQ(gw.mappings[text(result, "port")], c.inPort) << c.params;
    }
    // Another word, or not a string: a number is no way to ask for "http".
    for (const char* params : {R"({"protocol":"ftp"})", R"({"protocol":443})"})
        EXPECT_EQ(errorCode(call("dxEnableRemoteWebUiAccess", params).get()), RPC_INVALID_PARAMS) << params;
    EXPECT_EQ(
        errorCode(
            dispatch(R"({"jsonrpc":"2.0","id":"1","method":"dxEnableRemoteWebUiAccess","params":{}})")[0]
                .get()),
        RPC_INVALID_PARAMS);
}

TEST_F(RemoteAccessTest, EnablingTwiceReplacesTheFirstForwarding)
{
    JsonPtr first = call("dxEnableRemoteWebUiAccess", R"({"protocol":"https"})");
    std::string firstPort = text(resultOf(first.get()), "port");
    call("dxEnableRemoteWebUiAccess", R"({"protocol":"http"})");
    JsonPtr second = call("dxEnableRemoteWebUiAccess", R"({"protocol":"https"})");
    std::string secondPort = text(resultOf(second.get()), "port");
    ASSERT_EQ(gw.deleted.size(), 1u);
    EXPECT_EQ(gw.deleted[0], firstPort);
    std::vector<FwdNode> list = forwardings();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].inPort, 443);  // newest first
    EXPECT_EQ(std::to_string(list[0].exPort), secondPort);
    EXPECT_EQ(list[1].inPort, 80);
}

TEST_F(RemoteAccessTest, GatewayFailuresAnswerTheirCodesAndKeepNothing)
{
    struct {
        const char* name;
        bool present;
        int ipResult, addResult, readResult;
        int code;
    } cases[] = {
        {"no gateway", false, 0, 0, 0, RPC_NOT_UPNP_ROUTER},
        {"no external address", true, 501, 0, 0, RPC_UPNP_REQUEST_FAILED},
        {"mapping refused", true, 0, 718, 0, RPC_UPNP_REQUEST_FAILED},
        {"read-back fails", true, 0, 0, 714, RPC_UPNP_REQUEST_FAILED},
    };
    for (const auto& c : cases) {
        gw.present = c.present;
        gw.externalIpResult = c.ipResult;
        gw.addResult = c.addResult;
        gw.readResult = c.readResult;
        gw.slots.clear();
        EXPECT_EQ(errorCode(call("dxEnableRemoteWebUiAccess").get()), c.code) << c.name;
        EXPECT_TRUE(forwardings().empty()) << c.name;
        EXPECT_EQ(gw.slots, std::vector<int>{0}) << c.name;
    }
}

TEST_F(RemoteAccessTest, LeasePassRemovesOnlyExpiredForwardings)
{
    struct {
        const char* timeout;
        int64_t at;  // seconds after opening when the pass runs
        bool removed;
    } cases[] = {
        {"120", 120, false},
        {"120", 121, true},
        {"0", 100000, false},
        {"-5", 0, true},  // already over: the next pass
    };
    for (const auto& c : cases) {
        JsonPtr answer = call("dxEnableRemoteWebUiAccess",
                              std::string(R"({"protocol":"https","timeout":)") + c.timeout + "}");
        ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
        std::string port = text(resultOf(answer.get()), "port");
        FwdNode node = forwardings().at(0);
        gw.slots.clear();
        EXPECT_EQ(expireForwardings(node.createdAt + c.at), c.removed ? 1 : 0) << c.timeout << " " << c.at;
        EXPECT_EQ(gw.mappings.count(port) == 0, c.removed) << c.timeout;
        if (c.removed) {
            EXPECT_EQ(gw.slots, std::vector<int>{1});  // the lease thread's slot
        }
        for (const FwdNode& n : forwardings())
            deletePortForwarding(n.exPort);
    }
}

TEST_F(RemoteAccessTest, DisableRemovesTheForwardingWhateverTheGatewaySays)
{
    JsonPtr enabled = call("dxEnableRemoteWebUiAccess");
    std::string port = text(resultOf(enabled.get()), "port");
    gw.present = false;  // the record is forgotten even so
    JsonPtr answer = call("dxDisableRemoteWebUiAccess", R"({"ipAddress":"1.2.3.4","port":")" + port + "\"}");
    EXPECT_EQ(memberNames(resultOf(answer.get())), std::vector<std::string>{"deviceId"});
    EXPECT_TRUE(forwardings().empty());

    gw.present = true;
    answer = call("dxDisableRemoteWebUiAccess", R"({"ipAddress":"1.2.3.4","port":"50001"})");
    EXPECT_EQ(errorCode(answer.get()), 0);  // unknown to the agent: still asked
    EXPECT_EQ(gw.deleted.back(), "50001");

    for (const char* params :
         {R"({"port":"50001"})", R"({"ipAddress":"1.2.3.4","port":"50001","version":1})",
          R"({"ipAddress":"1.2.3.4"})", R"({"ipAddress":"1.2.3.4","port":50001})",
          R"({"ipAddress":"1.2.3.4","port":"5x"})", R"({"ipAddress":"1.2.3.4","port":"70000"})"})
        EXPECT_EQ(errorCode(call("dxDisableRemoteWebUiAccess", params).get()), RPC_INVALID_PARAMS) << params;
}
