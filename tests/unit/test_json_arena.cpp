#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/json_arena.h"
#include "json/json_parser.h"

namespace {

std::string requestText(int i)
{
    return "{\"jsonrpc\":\"2.0\",\"id\":\"" + std::to_string(i) +
           "\",\"method\":\"dxGetAbout\",\"params\":{\"deviceId\":\"AA:BB:CC:00:00:01\"}}";
}

std::string printed(const cJSON* tree)
{
    char* text = printJsonUnformatted(tree);
    std::string s = text ? text : "";
    freeJsonText(text);
    return s;
}

}  // namespace

TEST(JsonArena, ChunkStartsOverOnceEveryBlockIsFreed)
{
    if (!installJsonArena()) GTEST_SKIP() << "no arena in this build";
    // Whatever this thread's chunk held before, it is empty after this.
    deleteJsonObject(parseJsonString(requestText(0).c_str()));
    cJSON* first = parseJsonString(requestText(1).c_str());
    ASSERT_NE(first, nullptr);
    deleteJsonObject(first);
    // The same place: nothing of the first tree was left alive.
    cJSON* second = parseJsonString(requestText(2).c_str());
    EXPECT_EQ(second, first);
    // A live tree keeps its chunk from starting over.
    cJSON* third = parseJsonString(requestText(3).c_str());
    EXPECT_NE(third, second);
    deleteJsonObject(second);
    cJSON* fourth = parseJsonString(requestText(4).c_str());
    EXPECT_NE(fourth, second);
    EXPECT_EQ(printed(third), requestText(3));
    EXPECT_EQ(printed(fourth), requestText(4));
    deleteJsonObject(third);
    deleteJsonObject(fourth);
}

// Trees outlive the thread that made them, span many chunks and are freed
// elsewhere; their chunks come back, and large texts come from malloc.
TEST(JsonArena, TreesOutliveTheirThread)
{
    if (!installJsonArena()) GTEST_SKIP() << "no arena in this build";
    // This thread holds a chunk of its own from here on; count from there.
    deleteJsonObject(createJsonObject());
    const int before = jsonArenaChunksInUse();
    std::vector<cJSON*> trees;
    const std::string large(20000, 'x');
    std::thread maker([&] {
        for (int i = 0; i < 300; ++i)
            trees.push_back(parseJsonString(requestText(i).c_str()));
        cJSON* big = createJsonObject();
        addJsonObjectStringItem(big, "text", large.c_str());
        trees.push_back(big);
    });
    maker.join();
    EXPECT_GT(jsonArenaChunksInUse(), before + 2);
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(printed(trees[size_t(i)]), requestText(i));
    EXPECT_EQ(printed(trees.back()), "{\"text\":\"" + large + "\"}");
    for (cJSON* t : trees)
        deleteJsonObject(t);
    EXPECT_EQ(jsonArenaChunksInUse(), before);
}

// The frame reader's and the command loop's pattern: one thread parses,
// another reads and frees, both at once (also run under ThreadSanitizer).
TEST(ConcurrencyJsonArena, ParsedOnOneThreadFreedOnAnother)
{
    std::mutex lock;
    std::condition_variable ready;
    std::deque<cJSON*> queue;
    constexpr int kCount = 20000;
    std::thread reader([&] {
        for (int i = 0; i < kCount; ++i) {
            cJSON* tree = parseJsonString(requestText(i).c_str());
            std::lock_guard<std::mutex> hold(lock);
            queue.push_back(tree);
            ready.notify_one();
        }
    });
    int wrong = 0;
    for (int i = 0; i < kCount; ++i) {
        cJSON* tree;
        {
            std::unique_lock<std::mutex> hold(lock);
            ready.wait(hold, [&] { return !queue.empty(); });
            tree = queue.front();
            queue.pop_front();
        }
        // The reply is built, printed and freed here, as the command loop does.
        cJSON* reply = initJsonRpcObject();
        copyJsonStringItem(tree, reply, "id");
        if (printed(tree) != requestText(i) || printed(reply).find(std::to_string(i)) == std::string::npos)
            ++wrong;
        deleteJsonObject(reply);
        deleteJsonObject(tree);
    }
    reader.join();
    EXPECT_EQ(wrong, 0);
}
