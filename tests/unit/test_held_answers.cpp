// Answers the command loop holds back while more requests wait: they go out
// together, in order, before the loop sleeps, and never ahead of or behind an
// answer that may not wait; on a broken connection they are queued, in order,
// for the reply queue's frame writer.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/queue_manager.h"
#include "sdk/tarq_sdk.h"
#include "sdk/websocket_client.h"
#include "tests/unit/harness.h"
#include "tests/unit/transport_test_support.h"

using namespace transport_test;

namespace {

class HeldAnswersTest : public AgentTest {
   protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        static std::once_flag once;  // initConnection's part of the start-up
        std::call_once(once, [] {
            initRWLock(&wbsLocker);
            connectCommandIntake();
        });
        server_ = std::make_unique<TestThread>([this] {
            peer_ = std::make_unique<PeerConn>(listener_.accept(), nullptr);
            answerHandshake(*peer_);
        });
        const std::string url = "ws://127.0.0.1:" + std::to_string(listener_.port()) + "/agent";
        conn_ = initWebsocketConnection(url.c_str(), "AA:BB:CC:DD:EE:FF", nullptr, nullptr);
        ASSERT_NE(conn_, nullptr);
        ASSERT_EQ(connectWebSocket(conn_), 1);
        server_->join();
        wbsConnection = conn_;
    }

    void TearDown() override
    {
        wbsConnection = nullptr;
        deleteWebsocketConnection(conn_);
        while (trywaitSemaphore(&writerQueue.filled)) {
            postSemaphore(&writerQueue.filled);
            cJSON* tree = nullptr;
            consumeObject(&writerQueue, &tree);
            deleteJsonObject(tree);
        }
        AgentTest::TearDown();
    }

    // A request waiting in the inbound queue, as the frame reader leaves it.
    static void requestWaits() { produceObject(&writerQueue, createJsonObject(), PRODUCE_WAIT); }
    // The command loop takes the waiting request (it does not sleep: one waits).
    static void takeWaitingRequest()
    {
        cJSON* tree = nullptr;
        readJsonCommand(&tree);
        deleteJsonObject(tree);
    }
    // Something sent at once, to show what went out before it.
    void marker()
    {
        ASSERT_EQ(writeWebsocketFrame(conn_, kOpText, reinterpret_cast<const unsigned char*>("M"), 1), 1);
    }
    // The next frame's text as the service reads it: "M" for the marker, the
    // answer's method-free summary otherwise (its id, or the error code).
    std::string next()
    {
        const ClientFrame f = readClientFrame(*peer_);
        if (!f.ok) return "<none>";
        if (f.payload == "M") return "M";
        JsonPtr answer(parseJsonString(f.payload.c_str()));
        if (const int code = errorCode(answer.get())) return "error " + std::to_string(code);
        return text(answer.get(), "id");
    }
    std::string request(const char* id, const char* method, const char* params = "{}")
    {
        return std::string(R"({"jsonrpc":"2.0","id":")") + id + R"(","method":")" + method +
               R"(","params":)" + params + "}";
    }

    Listener listener_;
    std::unique_ptr<TestThread> server_;
    std::unique_ptr<PeerConn> peer_;
    WbsConnection* conn_ = nullptr;
};

TEST_F(HeldAnswersTest, WhileRequestsWaitReadingAnswersGoOutTogetherBeforeTheLoopSleeps)
{
    requestWaits();
    requestWaits();
    dispatch(request("1", "dxGetAbout", R"({"deviceId":"AA:BB:CC:DD:EE:FF"})"));
    takeWaitingRequest();
    dispatch(request("2", "swxGetVlanSettings", R"({"deviceId":"AA:BB:CC:DD:EE:FF"})"));
    marker();
    EXPECT_EQ(next(), "M");  // both held: a request still waits
    takeWaitingRequest();
    // The last request's answer finds none waiting: it goes, the held ones first.
    dispatch(request("3", "dxGetTimeSettings", R"({"deviceId":"AA:BB:CC:DD:EE:FF"})"));
    EXPECT_EQ(next(), "1");
    EXPECT_EQ(next(), "2");
    EXPECT_EQ(next(), "3");
    EXPECT_TRUE(drainReplies().empty());
}

TEST_F(HeldAnswersTest, TheLoopSendsWhatItHoldsBeforeItSleeps)
{
    requestWaits();
    dispatch(request("1", "dxGetAbout", R"({"deviceId":"AA:BB:CC:DD:EE:FF"})"));
    marker();
    EXPECT_EQ(next(), "M");
    takeWaitingRequest();  // the request that waited: nothing waits now
    cJSON* woken = nullptr;
    TestThread loop([&] { readJsonCommand(&woken); });  // sleeps for the next request
    EXPECT_EQ(next(), "1");
    requestWaits();
    loop.join();
    deleteJsonObject(woken);
}

// Whether an answer waits depends on what its request does: one that changes
// the configuration or acts (a restart, a download) may take long or end the
// process, so its answer goes at once and takes the held ones along.
TEST_F(HeldAnswersTest, OnlyAnswersToReadingRequestsWait)
{
    struct Case {
        const char* method;
        const char* params;
        bool waits;
    };
    const Case cases[] = {
        {"swxGetPoeSettings", R"({"deviceId":"AA:BB:CC:DD:EE:FF"})", true},
        {"dxNoSuchMethod", "{}", true},  // the dispatcher's own error object
        {"dxSetStatusUpdateFrequency", R"({"deviceId":"AA:BB:CC:DD:EE:FF","frequency":45})", false},
        {"swxCyclePower", "{}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        requestWaits();
        dispatch(request("held", "dxGetAbout", R"({"deviceId":"AA:BB:CC:DD:EE:FF"})"));
        dispatch(request("x", c.method, c.params));
        marker();
        if (c.waits) {
            EXPECT_EQ(next(), "M");
            takeWaitingRequest();
            sendHeldReplies();
        }
        EXPECT_EQ(next(), "held");
        const std::string second = next();
        EXPECT_TRUE(second == "x" || second.rfind("error", 0) == 0) << second;
        if (!c.waits) {
            EXPECT_EQ(next(), "M");
            takeWaitingRequest();
        }
    }
    EXPECT_TRUE(drainReplies().empty());
}

TEST_F(HeldAnswersTest, HeldAnswersOfABrokenConnectionAreQueuedInOrderForTheReplyWriter)
{
    requestWaits();
    dispatch(request("1", "dxGetAbout", R"({"deviceId":"AA:BB:CC:DD:EE:FF"})"));
    dispatch(request("2", "dxGetNetworkSettings", R"({"deviceId":"AA:BB:CC:DD:EE:FF"})"));
    closeWebsocket(conn_);
    takeWaitingRequest();
    // The next answer cannot go out now: the held ones are queued before it.
    std::vector<std::string> ids;
    for (const JsonPtr& answer :
         dispatch(request("3", "dxGetTimeSettings", R"({"deviceId":"AA:BB:CC:DD:EE:FF"})")))
        ids.push_back(text(answer.get(), "id"));
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
}

}  // namespace
