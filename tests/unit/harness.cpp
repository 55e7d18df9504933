/*
 * Gives each test its own temporary device root and a set of process-wide queues emptied before
 * and after it. A request goes as text through genericCommandHandler, its answers land on
 * readerQueue[0], and draining prints, frees and re-parses them. The simulator's journal is read
 * back from the root by line count, with journalStart_ marking where the current stretch begins.
 * Faults travel the other way, through a JSON file under the same root. SetUp must have run first,
 * since root and the queues come from it.
 */
#include "tests/unit/harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/replies.h"
#include "app/tarq_client.h"
#include "platform/device.h"
#include "sdk/queue_manager.h"
#include "sdk/upnp_helper.h"
#include "sim/sim.h"

namespace fs = std::filesystem;

// The entries are positional, so their order must follow the members of UpnpGatewayOps. No entry
// touches a network.
const UpnpGatewayOps kGrantingGateway = {
    [](int) { return 0; },
    [](int) {},
    [](int, char* ip) {
        // 16 bytes hold the longest dotted IPv4 text, 15 characters, and its terminator.
        std::snprintf(ip, 16, "%s", "1.2.3.4");
        return 0;
    },
    [](int, const char*, const char*, const char*, const char*) { return 0; },
    [](int, const char*, const char*) { return 0; },
    [](int, const char*) { return 0; },
};

void ensureQueues()
{
    // The queues outlive single tests, so a second SetUp must not initialise them again; it
    // empties the reader queues instead.
    static std::once_flag once;
    std::call_once(once, [] {
        initQueue(&writerQueue, Tarq_writerQueueSize);
        for (int i = 0; i < 3; ++i)
            initQueue(&readerQueue[i], Tarq_readerQueueSize[i]);
    });
}

// Takes whatever is queued on a queue without waiting.
static std::vector<cJSON*> takeAll(ObjectQueue* queue)
{
    // The caller owns the returned trees and must delete each one.
    std::vector<cJSON*> out;
    while (trywaitSemaphore(&queue->filled)) {
        // The successful try took one count off the semaphore. It is given back so that
        // consumeObject finds the queue as it was before the probe.
        postSemaphore(&queue->filled);
        cJSON* tree = nullptr;
        consumeObject(queue, &tree);
        finishObject(queue);  // as a frame writer does once it sent the tree
        out.push_back(tree);
    }
    return out;
}

void AgentTest::SetUp()
{
    ensureQueues();
    // Messages left by an earlier test would otherwise be counted as answers of this one.
    for (int i = 0; i < 3; ++i)
        for (cJSON* t : takeAll(&readerQueue[i]))
            deleteJsonObject(t);
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tarq-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    // Set before deviceInit, so that the device starts with this test's directory in the
    // environment.
    setenv("TARQ_ROOT", root.c_str(), 1);
    deviceInit();
    macAddress = "AA:BB:CC:DD:EE:FF";
    clearJournal();
}

void AgentTest::TearDown()
{
    for (int i = 0; i < 3; ++i)
        for (cJSON* t : takeAll(&readerQueue[i]))
            deleteJsonObject(t);
    std::error_code ec;
    // Leaves the root before it is deleted, so that the process is not left in a removed
    // directory. The error_code forms keep a failed cleanup from throwing.
    fs::current_path("/tmp", ec);
    fs::remove_all(root, ec);
}

std::vector<std::string> AgentTest::drainReplies()
{
    return drainQueue(0);
}

std::vector<std::string> AgentTest::drainQueue(int which)
{
    std::vector<std::string> texts;
    for (cJSON* tree : takeAll(&readerQueue[which])) {
        char* text = printJsonUnformatted(tree);
        // A tree that cannot be printed still yields an entry, so the count matches the messages
        // taken.
        texts.emplace_back(text ? text : "");
        freeJsonText(text);
        deleteJsonObject(tree);
    }
    return texts;
}

std::vector<JsonPtr> AgentTest::dispatch(const std::string& requestText)
{
    genericCommandHandler(parseJsonString(requestText.c_str()));
    std::vector<JsonPtr> answers;
    for (const std::string& text : drainReplies()) {
        JsonPtr tree(parseJsonString(text.c_str()));
        // Not fatal: an unparsable answer is reported and still appended, as a null pointer.
        EXPECT_TRUE(tree) << "agent printed invalid JSON: " << text;
        answers.push_back(std::move(tree));
    }
    return answers;
}

JsonPtr AgentTest::call(const std::string& method, const std::string& params)
{
    JsonPtr p(parseJsonString(params.c_str()));
    if (!p) {
        ADD_FAILURE() << "bad params text: " << params;
        return nullptr;
    }
    // Params that are not an object go out unchanged, and a deviceId the test gave is kept, even a
    // wrong one.
    if (cJSON_IsObject(p.get()) && !cJSON_GetObjectItem(p.get(), "deviceId"))
        cJSON_AddStringToObject(p.get(), "deviceId", "AA:BB:CC:DD:EE:FF");
    JsonPtr req(cJSON_CreateObject());
    cJSON_AddStringToObject(req.get(), "jsonrpc", "2.0");
    cJSON_AddStringToObject(req.get(), "id", "1");
    cJSON_AddStringToObject(req.get(), "method", method.c_str());
    // The request tree owns params from here on; without release() both would free it.
    cJSON_AddItemToObject(req.get(), "params", p.release());
    std::vector<JsonPtr> answers = dispatch(printed(req.get()));
    // With several answers the test fails but still gets the first; with none it gets null.
    EXPECT_EQ(answers.size(), 1u) << method;
    if (answers.empty()) return nullptr;
    return std::move(answers.front());
}

static std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    // Empty lines are skipped here for both clearJournal and journalLines, so their counts agree.
    // A missing file reads as no lines.
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<std::string> AgentTest::journalLines()
{
    std::vector<std::string> all = readLines(root + "/sim/calls.jsonl");
    // Guards the iterator below against a journal shorter than the mark. With a mark of 5 and 7
    // lines, the last 2 are returned.
    if (journalStart_ > all.size()) return {};
    return std::vector<std::string>(all.begin() + static_cast<long>(journalStart_), all.end());
}

std::vector<std::string> AgentTest::journalCalls()
{
    std::vector<std::string> calls;
    for (const std::string& line : journalLines()) {
        JsonPtr obj(parseJsonString(line.c_str()));
        const char* name = getJsonStringValueForKey(obj.get(), "call");
        calls.emplace_back(name ? name : "?");
    }
    return calls;
}

std::vector<std::string> AgentTest::journalCallsAmong(const std::vector<std::string>& names)
{
    std::vector<std::string> calls = journalCalls();
    std::erase_if(
        calls, [&](const std::string& c) { return std::find(names.begin(), names.end(), c) == names.end(); });
    return calls;
}

JsonPtr AgentTest::callSettings(const std::string& method, const std::string& items)
{
    return call(method, R"({"settings":[)" + items + "]}");
}

std::string AgentTest::listedSetting(const std::string& method, int number, int count)
{
    JsonPtr answer = call(method);
    const cJSON* settings = cJSON_GetObjectItem(resultOf(answer.get()), "settings");
    EXPECT_EQ(cJSON_GetArraySize(settings), count) << printed(answer.get());
    // Item 1 is index 0. A number past the end finds no item and prints as an empty string.
    return printed(cJSON_GetArrayItem(settings, number - 1));
}

void AgentTest::clearJournal()
{
    journalStart_ = readLines(root + "/sim/calls.jsonl").size();
}

void AgentTest::pinClockAndRestart(int64_t utcSeconds)
{
    // Clock and restart change in one update, so the restart already sees the pinned time.
    sim::updateModel([utcSeconds](sim::State& s) {
        s.clockPinned = utcSeconds;
        sim::restartDevice(s);
    });
}

static void writeFile(const std::string& path, const std::string& text)
{
    std::string tmp = path + ".tmp";
    {
        // The inner scope closes and flushes the stream before the rename, so a reader sees the
        // old text or the whole new one.
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
    }
    fs::rename(tmp, path);
}

void AgentTest::setFault(const std::string& function, int code)
{
    std::string path = root + "/sim/faults.json";
    // Starts from the faults already set, so several can be active together. The lambda's string
    // lives until the end of this declaration, long enough for the parser to read it.
    JsonPtr faults(parseJsonString(readLines(path).empty() ? "{}" : [&] {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }().c_str()));
    if (!faults) faults.reset(cJSON_CreateObject());
    // Adding to a cJSON object appends even when the name exists, so the old entry goes first and
    // the latest code is the one left.
    cJSON_DeleteItemFromObject(faults.get(), function.c_str());
    cJSON_AddNumberToObject(faults.get(), function.c_str(), code);
    writeFile(path, printed(faults.get()));
}

void AgentTest::clearFaults()
{
    writeFile(root + "/sim/faults.json", "{}");
}

int errorCode(const cJSON* answer)
{
    const cJSON* error = cJSON_GetObjectItemCaseSensitive(answer, "error");
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(error, "code");
    // A missing error, a missing code and a code that is not a number all give 0, as cJSON lookups
    // pass null along.
    return cJSON_IsNumber(code) ? code->valueint : 0;
}

const cJSON* resultOf(const cJSON* answer)
{
    return cJSON_GetObjectItemCaseSensitive(answer, "result");
}

std::string printed(const cJSON* node)
{
    char* text = cJSON_PrintUnformatted(node);
    std::string s = text ? text : "";
    cJSON_free(text);
    return s;
}

const char* text(const cJSON* object, const char* key)
{
    // The returned text belongs to the tree and is valid only while the tree lives.
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : "<not a string>";
}

std::vector<std::string> memberNames(const cJSON* object)
{
    std::vector<std::string> names;
    // Walks the child list directly, which keeps order and duplicates. Array elements carry no
    // name, so pass only an object or null.
    for (const cJSON* item = object ? object->child : nullptr; item; item = item->next)
        names.push_back(item->string);
    return names;
}
