// The dispatcher, error objects and the configuration save, against the
// simulated switch.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/replies.h"
#include "app/tarq_client.h"
#include "platform/platform.h"
#include "tests/unit/harness.h"

namespace fs = std::filesystem;

class DispatcherTest : public AgentTest {};

// The id is returned only when it is a string: the request with the number 7 gets an answer
// without an id. A version other than 2.0 gives -32603, while a missing version gives -32600 like
// the other malformed requests.
TEST_F(DispatcherTest, EnvelopeErrors)
{
    // A null expected text means that only the error code is checked.
    struct Case {
        const char* request;
        int code;
        const char* expected;  // the whole error object as printed
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":"5","method":"dxGetAbout"})", -32600,
         R"({"jsonrpc":"2.0","id":"5","error":{"deviceId":"AA:BB:CC:DD:EE:FF","code":-32600,)"
         R"("message":"The JSON sent is not a valid Request object","data":""}})"},
        {R"({"jsonrpc":"2.0","id":7,"method":"dxGetAbout","params":{}})", -32600,
         R"({"jsonrpc":"2.0","error":{"deviceId":"AA:BB:CC:DD:EE:FF","code":-32600,)"
         R"("message":"The JSON sent is not a valid Request object","data":""}})"},
        {R"({"jsonrpc":"2.0","id":"1","method":5,"params":{}})", -32600, nullptr},
        {R"({"id":"1","method":"dxGetAbout","params":{}})", -32600, nullptr},
        {R"({"jsonrpc":"2.1","id":"2","method":"dxGetAbout","params":{}})", -32603,
         R"({"jsonrpc":"2.0","id":"2","error":{"deviceId":"AA:BB:CC:DD:EE:FF","code":-32603,)"
         R"("message":"Internal JSON-RPC error","data":""}})"},
        {R"({"jsonrpc":"2.0","id":"3","method":"dxgetabout","params":{}})", -32601,
         R"({"jsonrpc":"2.0","id":"3","error":{"deviceId":"AA:BB:CC:DD:EE:FF","code":-32601,)"
         R"("message":"The method is not available","data":""}})"},
        {R"({"jsonrpc":"2.0","id":"4","method":"dxFoo","params":{}})", -32601, nullptr},
        {"[1,2]", -32600, nullptr},
        {"\"text\"", -32600, nullptr},
    };
    for (const Case& c : cases) {
        genericCommandHandler(parseJsonString(c.request));
        std::vector<std::string> answers = drainReplies();
        // The test has to stop here when the count is wrong, because the next line reads the first
        // answer.
        ASSERT_EQ(answers.size(), 1u) << c.request;
        JsonPtr answer(parseJsonString(answers[0].c_str()));
        EXPECT_EQ(errorCode(answer.get()), c.code) << c.request;
        if (c.expected) {
            // Comparing the printed text also fixes the order of the members and the compact form
            // without blanks, which a comparison of parsed values would miss.
            EXPECT_EQ(answers[0], c.expected);
        }
    }
}

// The log's lines without the time stamp that starts each.
static std::string unstamped(const std::string& log)
{
    // "2026-12-16T09:30:00Z ": digits where the pattern has 9.
    constexpr std::string_view pattern = "9999-99-99T99:99:99Z ";
    // Tells whether a complete time stamp starts at this position. The subtraction cannot wrap
    // around, because the loop below calls it only with positions inside the log.
    auto stampAt = [&](size_t at) {
        if (log.size() - at < pattern.size()) return false;
        for (size_t i = 0; i < pattern.size(); ++i) {
            const char c = log[at + i];
            // A 9 in the pattern accepts any digit, while every other character must match itself.
            // The digits are not checked as a date, so month 99 would pass too.
            if (pattern[i] == '9' ? (c < '0' || c > '9') : c != pattern[i]) return false;
        }
        return true;
    };
    std::string out;
    for (size_t at = 0; at < log.size();) {
        // A stamp is removed only at the start of a line, and a line without one is copied whole.
        // Stamp-like text further along a line stays.
        if (stampAt(at)) at += pattern.size();
        const size_t end = log.find('\n', at);
        // The line break is copied with its line, and a last line without one runs to the end of
        // the log.
        const size_t next = end == std::string::npos ? log.size() : end + 1;
        out.append(log, at, next - at);
        at = next;
    }
    return out;
}

TEST_F(DispatcherTest, AMessageThatDidNotParseIsAnsweredWithoutId)
{
    // The capture must begin before the call, and reading the captured text ends it.
    testing::internal::CaptureStdout();
    genericCommandHandler(nullptr);
    EXPECT_EQ(unstamped(testing::internal::GetCapturedStdout()), "Invalid JSON command.\n");
    std::vector<std::string> answers = drainReplies();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], R"({"jsonrpc":"2.0","error":{"deviceId":"AA:BB:CC:DD:EE:FF","code":-32600,)"
                          R"("message":"The JSON sent is not a valid Request object","data":""}})");
}

TEST_F(DispatcherTest, DiagnosticLines)
{
    testing::internal::CaptureStdout();
    dispatch(R"({"jsonrpc":"2.1","id":"2","method":"dxGetAbout","params":{}})");
    dispatch(R"({"jsonrpc":"2.0","id":"4","method":"dxFoo","params":{}})");
    // The whole output is compared, so an extra line from either request would fail the test, as
    // would a change of order.
    EXPECT_EQ(unstamped(testing::internal::GetCapturedStdout()),
              "Invalid JSONRPC version.\nCommand handler not yet implemented for: dxFoo\n");
}

// The request spells its member names in mixed case and is still answered without an error. The
// method name keeps its exact case here; EnvelopeErrors shows that dxgetabout is refused with
// -32601.
TEST_F(DispatcherTest, MemberNamesIgnoreCaseButMethodNamesDoNot)
{
    auto answers = dispatch(R"({"JSONRPC":"2.0","Id":"9","Method":"dxGetAbout","PARAMS":{"deviceId":"x"}})");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(errorCode(answers[0].get()), 0);
    // cJSON_GetObjectItem ignores case itself, so this checks the value of the id and not how the
    // answer spells the member's name.
    EXPECT_STREQ(cJSON_GetObjectItem(answers[0].get(), "id")->valuestring, "9");
}

TEST_F(DispatcherTest, ErrorMessages)
{
    EXPECT_STREQ(errorMessage(-32700), "Invalid JSON was received");
    EXPECT_STREQ(errorMessage(10001),
                 "Cannot execute request because the device is not in an appropriate state");
    EXPECT_STREQ(errorMessage(10002), "Too many items in a list");
    EXPECT_STREQ(errorMessage(10100), "The router is not a UPnP router");
    EXPECT_STREQ(errorMessage(10101), "The router could not perform the request");
    EXPECT_STREQ(errorMessage(10120), "Download failed");
    EXPECT_STREQ(errorMessage(20001), "Image Signature Error, please check the image file valid or not");
    EXPECT_STREQ(errorMessage(20002), "Image CRC32 Error");
    // These codes take their text from the platform. The second check is needed because the first
    // would also pass if both sides said "Unknown error".
    for (int code : {2, 19, 386, 517}) {
        EXPECT_STREQ(errorMessage(code), sys_errStr_ret(code)) << code;
        EXPECT_STRNE(errorMessage(code), "Unknown error") << code;
    }
    // The values 1 and 518 lie just outside 2 and 517, the lowest and highest platform codes tried
    // above.
    for (int code : {0, 1, 518, -1, 99999})
        EXPECT_STREQ(errorMessage(code), "Unknown error") << code;
}

TEST_F(DispatcherTest, SendErrorOnATreeWithoutIdLeavesIdOut)
{
    // JsonPtr keeps ownership and frees the tree at the end of the test; sendError() is only lent
    // the pointer.
    JsonPtr tree(cJSON_CreateObject());
    sendError(tree.get(), 2);
    std::vector<std::string> answers = drainReplies();
    ASSERT_EQ(answers.size(), 1u);
    // The message is taken from the platform at run time, so the test does not depend on its
    // wording.
    std::string expected =
        std::string(R"({"jsonrpc":"2.0","error":{"deviceId":"AA:BB:CC:DD:EE:FF","code":2,"message":")") +
        sys_errStr_ret(2) + R"(","data":""}})";
    EXPECT_EQ(answers[0], expected);
}

// Every set request (each method of the table that changes the
// configuration) is followed by the save, also when its handler refused the
// request.
TEST_F(DispatcherTest, SaveFollowsEverySetRequestEvenAfterAnError)
{
    // Counts the methods tried, so that a table without any set method fails at the end instead of
    // passing with nothing checked.
    int checked = 0;
    for (const MethodEntry& entry : dispatchTable()) {
        if (entry.kind != METHOD_CHANGES) continue;
        const char* method = entry.name;
        {
            // The stream is a temporary that closes at the end of this statement, so the file is
            // complete before the request. It is written again for each method because the save
            // removes it.
            std::ofstream(root + "/mnt/first_login") << "1";
        }
        clearJournal();
        // These parameters make every set handler refuse with -32602. The journal must then hold
        // the three save steps and nothing else, which also shows that no handler made another
        // journaled call before refusing.
        JsonPtr answer = call(method, R"({"version":1})");
        ++checked;
        EXPECT_EQ(errorCode(answer.get()), -32602) << method;
        std::vector<std::string> calls = journalCalls();
        // The order counts as well as the names.
        std::vector<std::string> expected = {"cmd_parser_runningFile_print", "sal_util_file_copy",
                                             "sal_sys_backupConfig_sync"};
        EXPECT_EQ(calls, expected) << method;
        EXPECT_FALSE(fs::exists(root + "/mnt/first_login")) << method;
        EXPECT_TRUE(fs::exists(root + "/mnt/startup-config")) << method;
    }
    EXPECT_GT(checked, 0) << "no method of the table changes the configuration";
}

TEST_F(DispatcherTest, SaveRunsEachStepWhateverTheOthersReturn)
{
    // The first two save steps are made to return errors, each with its own code. The third must
    // still run, and the answer must still be a success, so a failed save is not passed on to the
    // caller.
    setFault("cmd_parser_runningFile_print", 5);
    setFault("sal_util_file_copy", 6);
    clearJournal();
    JsonPtr answer = call("dxSetStatusUpdateFrequency", R"({"frequency":30})");
    EXPECT_EQ(errorCode(answer.get()), 0);
    std::vector<std::string> calls = journalCalls();
    // Without at least three entries, stepping back three from the end would leave the vector.
    ASSERT_GE(calls.size(), 3u);
    // Only the last three calls are compared, since the handler may have made journaled calls of
    // its own before the save.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"cmd_parser_runningFile_print", "sal_util_file_copy",
                                        "sal_sys_backupConfig_sync"}));
}

TEST_F(DispatcherTest, GetRequestsDoNotSave)
{
    call("dxGetAbout");
    // Looking for the first save step is enough, because every save begins with it.
    for (const std::string& c : journalCalls())
        EXPECT_NE(c, "cmd_parser_runningFile_print");
}
