// dxEnableRemoteWebUiAccess / dxDisableRemoteWebUiAccess, the forwarding list
// and the lease pass, against a gateway the test plays.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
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
    std::string externalIp = "1.2.3.4";
    std::map<std::string, std::string> mappings;  // external port -> internal port
    std::map<std::string, std::string> leases;    // external port -> lease asked
    std::vector<std::string> deleted;             // external ports, in order
    std::vector<int> slots;                       // slot of every discovery
} gw;

// Holds the lease thread's deletes (slot 1) inside the gateway until released:
// a gateway that takes its time.
struct SlowLeaseDeletes {
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false;
    bool held = false;
    void wait()
    {
        std::unique_lock<std::mutex> g(lock);
        if (!holding) return;
        held = true;
        changed.notify_all();
        changed.wait(g, [this] { return !holding; });
    }
    void waitHeld()
    {
        std::unique_lock<std::mutex> g(lock);
        changed.wait(g, [this] { return held; });
    }
    void set(bool on)
    {
        std::lock_guard<std::mutex> g(lock);
        holding = on;
        held = held && on;
        changed.notify_all();
    }
} slowLeaseDeletes;

const UpnpGatewayOps kFakeOps = {
    [](int slot) {
        std::lock_guard<std::mutex> g(gw.lock);
        gw.slots.push_back(slot);
        return gw.present ? 0 : -1;
    },
    [](int) {},
    [](int, char* ip) {
        std::snprintf(ip, 16, "%s", gw.externalIp.c_str());
        return gw.externalIpResult;
    },
    [](int, const char* ex, const char* in, const char* desc, const char* lease) {
        std::lock_guard<std::mutex> g(gw.lock);
        if (gw.addResult != 0 || std::strcmp(desc, "Tarq:UPnP:Port") != 0)
            return gw.addResult ? gw.addResult : 402;
        gw.mappings[ex] = in;
        gw.leases[ex] = lease;
        return 0;
    },
    [](int, const char* ex, const char* in) {
        std::lock_guard<std::mutex> g(gw.lock);
        return gw.readResult != 0 ? gw.readResult : gw.mappings.count(ex) && gw.mappings[ex] == in ? 0 : 714;
    },
    [](int slot, const char* ex) {
        if (slot == 1) slowLeaseDeletes.wait();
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
        upnpGateway = &kFakeOps;
        // The lease thread's passes run on the real clock and would race the
        // passes these tests run by hand (a negative lifetime is over at once):
        // the clean stop ends it, as it does in the agent.
        static std::once_flag leaseThreadStopped;
        std::call_once(leaseThreadStopped, [] { removeAllForwardings(); });
        expireForwardings(0);
        for (const FwdNode& n : forwardings())
            deletePortForwarding(n.exPort);
        std::lock_guard<std::mutex> g(gw.lock);
        gw.present = true;
        gw.externalIpResult = gw.addResult = gw.readResult = 0;
        gw.externalIp = "1.2.3.4";
        gw.mappings.clear();
        gw.leases.clear();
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
        const char* ip;
        int code;
    } cases[] = {
        {"no gateway", false, 0, 0, 0, "1.2.3.4", RPC_NOT_UPNP_ROUTER},
        {"no external address", true, 501, 0, 0, "1.2.3.4", RPC_UPNP_REQUEST_FAILED},
        {"mapping refused", true, 0, 718, 0, "1.2.3.4", RPC_UPNP_REQUEST_FAILED},
        // Accepted but not read back: each of the three is removed again.
        {"read-back fails", true, 0, 0, 714, "1.2.3.4", RPC_UPNP_REQUEST_FAILED},
        // The address goes to the cloud as the way in: only an IPv4 address.
        {"address out of range", true, 0, 0, 0, "999.999.999.999", RPC_UPNP_REQUEST_FAILED},
        {"empty address", true, 0, 0, 0, "", RPC_UPNP_REQUEST_FAILED},
        {"markup", true, 0, 0, 0, "<b>x</b>", RPC_UPNP_REQUEST_FAILED},
        {"three parts", true, 0, 0, 0, "1.2.3", RPC_UPNP_REQUEST_FAILED},
        {"leading zero", true, 0, 0, 0, "01.2.3.4", RPC_UPNP_REQUEST_FAILED},
        {"IPv6", true, 0, 0, 0, "::1", RPC_UPNP_REQUEST_FAILED},
    };
    for (const auto& c : cases) {
        gw.present = c.present;
        gw.externalIpResult = c.ipResult;
        gw.addResult = c.addResult;
        gw.readResult = c.readResult;
        gw.externalIp = c.ip;
        gw.slots.clear();
        gw.deleted.clear();
        EXPECT_EQ(errorCode(call("dxEnableRemoteWebUiAccess").get()), c.code) << c.name;
        EXPECT_TRUE(forwardings().empty()) << c.name;
        EXPECT_TRUE(gw.mappings.empty()) << c.name;
        EXPECT_EQ(gw.slots, std::vector<int>{0}) << c.name;
    }
    EXPECT_EQ(gw.deleted.size(), 0u);  // no address, nothing was added
    gw.readResult = 714;
    gw.externalIp = "1.2.3.4";
    call("dxEnableRemoteWebUiAccess");
    EXPECT_EQ(gw.deleted.size(), 3u);  // one per attempt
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

// Lifetimes run on the monotonic clock, which setting the switch's clock
// (dxSetTimeSettings) does not move: a pass a minute on is early, one past
// the lifetime is not.
TEST_F(RemoteAccessTest, LifetimesRunOnTheMonotonicClock)
{
    JsonPtr answer = call("dxEnableRemoteWebUiAccess", R"({"timeout":120})");
    ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
    EXPECT_EQ(expireForwardings(forwardingClockSeconds() + 60), 0);
    EXPECT_EQ(expireForwardings(forwardingClockSeconds() + 200), 1);
    EXPECT_TRUE(gw.mappings.empty());
}

// A lease pass waiting on a slow gateway holds no lock: an enable and a
// disable meanwhile are answered at once, not after the gateway.
TEST_F(RemoteAccessTest, RequestsDoNotWaitBehindALeasePass)
{
    ASSERT_EQ(errorCode(call("dxEnableRemoteWebUiAccess", R"({"protocol":"https","timeout":-5})").get()), 0);
    slowLeaseDeletes.set(true);
    std::thread pass([] { expireForwardings(forwardingClockSeconds()); });
    slowLeaseDeletes.waitHeld();
    auto requests = std::async(std::launch::async, [this] {
        JsonPtr enabled = call("dxEnableRemoteWebUiAccess", R"({"protocol":"http"})");
        const std::string port = text(resultOf(enabled.get()), "port");
        JsonPtr disabled =
            call("dxDisableRemoteWebUiAccess", R"({"ipAddress":"1.2.3.4","port":")" + port + "\"}");
        return errorCode(enabled.get()) == 0 && errorCode(disabled.get()) == 0;
    });
    const bool answeredMeanwhile = requests.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    slowLeaseDeletes.set(false);
    pass.join();
    EXPECT_TRUE(answeredMeanwhile);
    EXPECT_TRUE(requests.get());
    EXPECT_TRUE(forwardings().empty());
    EXPECT_TRUE(gw.mappings.empty());
}

// The gateway removes the mapping itself when its lease ends, so a crash or
// restart of the agent cannot leave the web interface open for ever.
TEST_F(RemoteAccessTest, GatewayIsAskedForTheLifetimeAsLease)
{
    struct {
        const char* timeout;  // JSON text, or null for none
        const char* lease;
    } cases[] = {
        {"120", "120"}, {nullptr, "0"}, {"0", "0"},       {"true", "1"},          {"false", "0"},
        {"-5", "1"},    {"0.5", "1"},   {"120.2", "121"}, {"1e12", "2147483647"},
    };
    for (const auto& c : cases) {
        const std::string params =
            c.timeout ? std::string(R"({"timeout":)") + c.timeout + "}" : std::string("{}");
        JsonPtr answer = call("dxEnableRemoteWebUiAccess", params);
        ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
        EXPECT_EQ(gw.leases[text(resultOf(answer.get()), "port")], c.lease) << params;
    }
}

TEST_F(RemoteAccessTest, StopRemovesEveryForwardingTheAgentOpened)
{
    call("dxEnableRemoteWebUiAccess", R"({"protocol":"https"})");
    call("dxEnableRemoteWebUiAccess", R"({"protocol":"http","timeout":600})");
    ASSERT_EQ(gw.mappings.size(), 2u);
    gw.slots.clear();
    removeAllForwardings();
    EXPECT_TRUE(gw.mappings.empty());
    EXPECT_TRUE(forwardings().empty());
    EXPECT_EQ(gw.slots, std::vector<int>{2});  // one discovery, a slot of its own
}

TEST_F(RemoteAccessTest, DisableRemovesTheForwardingWhateverTheGatewaySays)
{
    JsonPtr enabled = call("dxEnableRemoteWebUiAccess");
    std::string port = text(resultOf(enabled.get()), "port");
    gw.present = false;  // the record is forgotten even so
    JsonPtr answer = call("dxDisableRemoteWebUiAccess", R"({"ipAddress":"1.2.3.4","port":")" + port + "\"}");
    EXPECT_EQ(memberNames(resultOf(answer.get())), std::vector<std::string>{"deviceId"});
    EXPECT_TRUE(forwardings().empty());

    // Another host's forwarding (or one already removed) is not the agent's
    // to remove: refused, and the gateway is not asked.
    gw.present = true;
    gw.mappings["50001"] = "22";
    gw.deleted.clear();
    answer = call("dxDisableRemoteWebUiAccess", R"({"ipAddress":"1.2.3.4","port":"50001"})");
    EXPECT_EQ(errorCode(answer.get()), RPC_INVALID_PARAMS);
    answer = call("dxDisableRemoteWebUiAccess", R"({"ipAddress":"1.2.3.4","port":")" + port + "\"}");
    EXPECT_EQ(errorCode(answer.get()), RPC_INVALID_PARAMS);
    EXPECT_TRUE(gw.deleted.empty());
    EXPECT_EQ(gw.mappings.count("50001"), 1u);

    for (const char* params :
         {R"({"port":"50001"})", R"({"ipAddress":"1.2.3.4","port":"50001","version":1})",
          R"({"ipAddress":"1.2.3.4"})", R"({"ipAddress":"1.2.3.4","port":50001})",
          R"({"ipAddress":"1.2.3.4","port":"5x"})", R"({"ipAddress":"1.2.3.4","port":"70000"})"})
        EXPECT_EQ(errorCode(call("dxDisableRemoteWebUiAccess", params).get()), RPC_INVALID_PARAMS) << params;
}
