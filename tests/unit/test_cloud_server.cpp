// dxSetCloudServerUrl takes only a server the connection manager can use, and
// the stored server is read back with the same check.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "app/cloud_record.h"
#include "sdk/tarq_sdk.h"
#include "sim/sim.h"
#include "tests/unit/harness.h"

namespace {

class CloudServerTest : public AgentTest {};

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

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

// What is kept beside the record is read back only as it was written: a file
// cut short, planted as a folder or a FIFO, or holding anything else names
// no server, and writing one server keeps the other.
TEST_F(CloudServerTest, TheServersKeptBesideTheRecordAreReadOnlyWhole)
{
    const std::string path = root + SERVER_MEMORY_PATH;
    char url[kStoredUrlSize];
    EXPECT_FALSE(readLastGoodServer(url, sizeof url));  // none yet

    ASSERT_TRUE(rememberServer(ServerMemory::LastGood, "ws://10.0.0.1:8765/"));
    ASSERT_TRUE(rememberServer(ServerMemory::MovedTo, "ws://10.0.0.5:9001/agent"));
    ASSERT_TRUE(readLastGoodServer(url, sizeof url));
    EXPECT_STREQ(url, "ws://10.0.0.1:8765/");
    EXPECT_EQ(rememberedServer(ServerMemory::MovedTo), "ws://10.0.0.5:9001/agent");
    EXPECT_FALSE(rememberServer(ServerMemory::MovedTo, "ws://a/\nlast-good ws://evil/"));
    EXPECT_FALSE(rememberServer(ServerMemory::MovedTo, std::string(kStoredUrlSize, 'x').c_str()));
    EXPECT_EQ(rememberedServer(ServerMemory::LastGood), "ws://10.0.0.1:8765/");

    const struct {
        const char* what;
        std::string text;
    } planted[] = {
        {"a line without its end", "last-good ws://10.0.0.1:87"},
        {"an unknown key", "good ws://10.0.0.1:8765/\n"},
        {"an overlong URL", "last-good ws://" + std::string(400, 'h') + "/\n"},
        {"nothing", ""},
    };
    for (const auto& p : planted) {
        writeFile(path, p.text);
        EXPECT_FALSE(readLastGoodServer(url, sizeof url)) << p.what;
    }
    std::remove(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(readLastGoodServer(url, sizeof url)) << "a FIFO (and the read does not block)";
    std::remove(path.c_str());
}
