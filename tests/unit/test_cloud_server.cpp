// dxSetCloudServerUrl takes only a server the connection manager can use, and
// the stored server is read back with the same check.
#include <string>

#include "app/cloud_record.h"
#include "sdk/tarq_sdk.h"
#include "sim/sim.h"
#include "tests/unit/harness.h"

namespace {

class CloudServerTest : public AgentTest {};

std::string params(const std::string& url, const std::string& port)
{
    return R"({"url":")" + url + R"(","port":")" + port + R"("})";
}

}  // namespace

// Before, every one of these answered success and stored a server that kept
// the switch off the cloud ("abc" stored port 0, "ws://" no host at all).
TEST_F(CloudServerTest, RefusesAServerItCouldNotUseAndKeepsTheRecord)
{
    const struct {
        std::string url;
        std::string port;
    } refused[] = {
        {"ws://127.0.0.1:9/", "abc"},
        {"ws://127.0.0.1:9/", "0"},
        {"ws://127.0.0.1:9/", "65536"},
        {"ws://127.0.0.1:9/", "-1"},
        {"ws://127.0.0.1:9/", ""},
        {"ws://127.0.0.1:9/", std::string(5000, '9')},
        {"ws://", "8765"},
        {"ws:///x", "8765"},
        {"ws://[::1/", "8765"},
        {"ws://a b/", "8765"},
        {"ws://127.0.0.1:4294967377/", "8765"},
        {"http://127.0.0.1/", "8765"},
        {"ws://" + std::string(128, 'h') + "/", "8765"},                                 // fits no field
        {"wss://" + std::string(127, 'h') + ":65535/" + std::string(127, 'p'), "8765"},  // fits no record
    };
    const sim::State before = sim::snapshot();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.url.substr(0, 40) + " port " + c.port.substr(0, 10));
        clearJournal();
        JsonPtr answer = call("dxSetCloudServerUrl", params(c.url, c.port));
        EXPECT_EQ(errorCode(answer.get()), -32602);
        for (const std::string& name : journalCalls())
            EXPECT_NE(name, "sal_sys_tarq_config_set");
    }
    const sim::State after = sim::snapshot();
    EXPECT_EQ(after.cloudUrl, before.cloudUrl);
    EXPECT_EQ(after.cloudPort, before.cloudPort);
}

TEST_F(CloudServerTest, StoresAUsableServerAndReadsItBackWithTheStoredPort)
{
    const struct {
        const char* url;
        const char* port;
        const char* host;  // as the connection manager will use it
    } accepted[] = {
        {"ws://[::1]:8765/", "9001", "::1"},
        {"wss://[2001:db8::1]/x", "1", "2001:db8::1"},
        {"ws://switch-cloud.example/agent", "65535", "switch-cloud.example"},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.url);
        JsonPtr answer = call("dxSetCloudServerUrl", params(c.url, c.port));
        ASSERT_EQ(errorCode(answer.get()), 0);
        char url[kStoredUrlSize];
        uint32_t port = 0;
        ASSERT_TRUE(readStoredServer(url, sizeof url, &port));
        EXPECT_STREQ(url, c.url);
        WbsUrl server;
        ASSERT_TRUE(storedServerParts(url, port, &server));
        EXPECT_STREQ(server.host, c.host);
        EXPECT_EQ(server.port, std::stoi(c.port));  // the stored port wins over the URL's
    }
}

// A record written by something else is held to the same check when read.
TEST_F(CloudServerTest, AStoredServerWithoutAUsablePortIsNoServer)
{
    WbsUrl server;
    EXPECT_FALSE(storedServerParts("ws://127.0.0.1:9/", 0, &server));
    EXPECT_FALSE(storedServerParts("ws://127.0.0.1:9/", 65536, &server));
    EXPECT_FALSE(storedServerParts("ws://", 8765, &server));
    EXPECT_TRUE(storedServerParts("ws://127.0.0.1:9/", 65535, &server));
}
