// The examples of docs/api.md, run. Every "```json request" block is
// dispatched, in the order of the document, on one simulated switch whose
// clock is pinned, and its first answer is compared with the "```json answer"
// block that follows it; each "```json notification" block is compared with
// the notification the switch sends then. How values are compared is stated
// in the document ("Examples" under "API reference"): exactly, except the
// members a "Compared by shape:" line names, a text "..." stands for any
// text, and a list whose last element is "..." stands for one that starts
// with the elements before it.
// Every method of the dispatcher's table and both notifications need one.
#include <cJSON.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/events.h"
#include "app/status.h"
#include "app/system_settings.h"
#include "app/tarq_client.h"
#include "sdk/upnp_helper.h"
#include "sim/sim.h"
#include "tests/unit/harness.h"

namespace {

enum class BlockKind { Request, Answer, Notification };

struct Example {
    BlockKind kind;
    std::string text;
    int line;                       // of the block's opening fence, for messages
    std::set<std::string> byShape;  // members compared by shape
};

std::string readDoc()
{
    namespace fs = std::filesystem;
    std::ifstream in(fs::path(__FILE__).parent_path().parent_path().parent_path() / "docs" / "api.md");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::vector<Example> parseExamples(const std::string& doc)
{
    std::vector<Example> out;
    std::istringstream in(doc);
    std::string line;
    int number = 0;
    Example* open = nullptr;
    const std::string shapeLine = "Compared by shape: ";
    while (std::getline(in, line)) {
        ++number;
        if (open) {
            if (line == "```")
                open = nullptr;
            else
                open->text += line + "\n";
            continue;
        }
        if (line == "```json request" || line == "```json answer" || line == "```json notification") {
            const BlockKind kind = line == "```json request"  ? BlockKind::Request
                                   : line == "```json answer" ? BlockKind::Answer
                                                              : BlockKind::Notification;
            out.push_back({kind, "", number, {}});
            open = &out.back();
        } else if (line.starts_with(shapeLine) && !out.empty()) {
            // Every `name` on the line.
            for (size_t from = line.find('`'); from != std::string::npos;) {
                const size_t close = line.find('`', from + 1);
                if (close == std::string::npos) break;
                out.back().byShape.insert(line.substr(from + 1, close - from - 1));
                from = line.find('`', close + 1);
            }
        }
    }
    return out;
}

// A text with every run of digits written as one 9: "2024-01-05T13:45:10"
// and "2031-11-30T01:02:03" have the same shape.
std::string shapeOf(const std::string& text)
{
    std::string shape;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (!digit)
            shape += text[i];
        else if (i == 0 || text[i - 1] < '0' || text[i - 1] > '9')
            shape += '9';
    }
    return shape;
}

// The first difference between the document's value and the switch's, as
// "path: what"; empty when they agree.
std::string difference(const cJSON* want, const cJSON* got, const std::set<std::string>& byShape,
                       const std::string& path, bool shapeOnly = false)
{
    if (!got) return path + ": missing";
    if ((want->type & 0xff) != (got->type & 0xff) && !(cJSON_IsBool(want) && cJSON_IsBool(got) && shapeOnly))
        return path + ": another kind of value: " + printed(got);
    if (cJSON_IsObject(want)) {
        const cJSON* g = got->child;
        for (const cJSON* w = want->child; w; w = w->next, g = g ? g->next : nullptr) {
            const std::string at = path + "." + w->string;
            if (!g || std::string(g->string) != w->string)
                return at + ": the switch has " + (g ? std::string(g->string) : "nothing") + " here";
            if (std::string d = difference(w, g, byShape, at, shapeOnly || byShape.count(w->string));
                !d.empty())
                return d;
        }
        return g ? path + "." + g->string + ": not in the example" : "";
    }
    if (cJSON_IsArray(want)) {
        const int wants = cJSON_GetArraySize(want), gots = cJSON_GetArraySize(got);
        const cJSON* last = cJSON_GetArrayItem(want, wants - 1);
        const bool prefix = cJSON_IsString(last) && std::string(last->valuestring) == "...";
        const int compared = prefix ? wants - 1 : wants;
        if (prefix ? gots < compared : gots != wants)
            return path + ": " + std::to_string(gots) + " elements, the example " + std::to_string(wants);
        for (int i = 0; i < compared; ++i)
            if (std::string d = difference(cJSON_GetArrayItem(want, i), cJSON_GetArrayItem(got, i), byShape,
                                           path + "[" + std::to_string(i) + "]", shapeOnly);
                !d.empty())
                return d;
        return "";
    }
    if (cJSON_IsString(want) && std::string(want->valuestring) == "...") return "";  // any text
    if (shapeOnly) {
        if (cJSON_IsString(want) && shapeOf(want->valuestring) != shapeOf(got->valuestring))
            return path + ": " + printed(got) + " is not shaped like " + printed(want);
        return "";
    }
    if (cJSON_IsNumber(want) && std::fabs(want->valuedouble - got->valuedouble) > 1e-9)
        return path + ": " + printed(got);
    if (cJSON_IsString(want) && std::string(want->valuestring) != got->valuestring)
        return path + ": " + printed(got);
    return "";
}

const std::string kShownForwardedPort = "50001";

// 2024-01-05T13:45:10Z, the moment the examples were taken at.
constexpr int64_t kExampleClock = 1704462310;

class ApiExamples : public AgentTest {
   protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        initUPnPService();
        upnpGateway = &kGrantingGateway;
        setSystemSettingsApplyDelay(0);
        pinClockAndRestart(kExampleClock);
        sim::setLastContactAgo(0);  // notifications go out only while the service is heard from
    }
    void TearDown() override
    {
        upnpGateway = &miniupnpcGateway;
        setSystemSettingsApplyDelay(2);
        AgentTest::TearDown();
    }

    // The notification the switch sends now, as the service receives it.
    std::string notification(const std::string& method)
    {
        if (method == "dsLogStatusUpdates") {
            StatusThreadState state;
            state.slept = 86400;  // a whole period has passed, whatever the frequency
            statusThreadTurn(&state);
            pendingClear(&state.pending);
            return firstOf(drainQueue(1));
        }
        if (method == "dsEventNotifications") {
            EventThreadState state;
            eventThreadStart(&state);
            // The log holds the one new line only, so the pass reports that
            // line whatever the earlier examples made the switch log.
            std::ofstream(root + "/var/log/ram.log", std::ios::trunc)
                << "5;Jan 05 2024 13:45:10;%PORT-5-LINK_UP:Port 3 link up\n";
            eventThreadPass(&state);
            pendingClear(&state.pending);
            return firstOf(drainQueue(2));
        }
        return "";
    }
    // The agent picks the external port of a forwarding at random: the
    // disable example names the one the enable example shows, and is sent
    // with the one the enable example was actually given.
    std::string withForwardedPort(const std::string& request) const
    {
        const std::string shown = R"("port":")" + kShownForwardedPort + '"';
        const size_t at = request.find(shown);
        if (forwardedPort.empty() || at == std::string::npos) return request;
        return std::string(request).replace(at, shown.size(), R"("port":")" + forwardedPort + '"');
    }
    std::string forwardedPort;
    static std::string firstOf(const std::vector<std::string>& texts)
    {
        return texts.empty() ? "" : texts[0];
    }
};

TEST_F(ApiExamples, EveryExampleIsWhatTheSwitchAnswers)
{
    const std::vector<Example> examples = parseExamples(readDoc());
    ASSERT_FALSE(examples.empty()) << "no examples in docs/api.md";
    std::set<std::string> shown;
    for (size_t i = 0; i < examples.size(); ++i) {
        const Example& e = examples[i];
        const std::string where = "docs/api.md:" + std::to_string(e.line);
        JsonPtr sent(parseJsonString(e.text.c_str()));
        ASSERT_TRUE(sent) << where << ": not JSON";
        const char* method = getJsonStringValueForKey(sent.get(), "method");
        ASSERT_NE(method, nullptr) << where << ": no method";
        shown.insert(method);

        std::string got;
        const Example* want = &e;
        if (e.kind == BlockKind::Request) {
            ASSERT_TRUE(i + 1 < examples.size() && examples[i + 1].kind == BlockKind::Answer)
                << where << ": a request without its answer block";
            want = &examples[++i];
            std::vector<JsonPtr> answers = dispatch(withForwardedPort(e.text));
            ASSERT_FALSE(answers.empty()) << where << ": no answer";
            got = printed(answers[0].get());
            if (std::string(method) == "dxEnableRemoteWebUiAccess")
                forwardedPort = text(resultOf(answers[0].get()), "port");
        } else {
            ASSERT_EQ(e.kind, BlockKind::Notification) << where << ": an answer without its request";
            got = notification(method);
            ASSERT_FALSE(got.empty()) << where << ": this test cannot make a " << method;
        }
        JsonPtr wanted(parseJsonString(want->text.c_str()));
        JsonPtr actual(parseJsonString(got.c_str()));
        ASSERT_TRUE(wanted) << "docs/api.md:" << want->line << ": not JSON";
        EXPECT_EQ(difference(wanted.get(), actual.get(), want->byShape, "answer"), "")
            << "docs/api.md:" << want->line << " (" << method << "); the switch answered:\n"
            << got;
    }
    for (const MethodEntry& m : dispatchTable()) {
        EXPECT_TRUE(shown.count(m.name)) << m.name << " has no example in docs/api.md";
    }
    for (const char* n : {"dsLogStatusUpdates", "dsEventNotifications"}) {
        EXPECT_TRUE(shown.count(n)) << n << " has no example in docs/api.md";
    }
}

// The comparison itself, on small fixtures: what it lets pass and what not.
TEST(ApiExampleComparison, ExactExceptShapesAndElidedLists)
{
    struct Case {
        const char* want;
        const char* got;
        std::set<std::string> byShape;
        bool same;
    } cases[] = {
        {R"({"a":1,"b":"x"})", R"({"a":1,"b":"x"})", {}, true},
        {R"({"a":1,"b":"x"})", R"({"a":2,"b":"x"})", {}, false},
        {R"({"a":1,"b":"x"})", R"({"b":"x","a":1})", {}, false},  // member order counts
        {R"({"a":1})", R"({"a":1,"b":2})", {}, false},
        {R"({"t":"2024-01-05T13:45:10"})", R"({"t":"2031-11-30T01:02:03"})", {"t"}, true},
        {R"({"t":"2024-01-05T13:45:10"})", R"({"t":"soon"})", {"t"}, false},
        {R"({"t":5})", R"({"t":"5"})", {"t"}, false},
        {R"({"up":{"s":1,"n":[1,2]}})", R"({"up":{"s":9,"n":[3,4]}})", {"up"}, true},
        {R"({"l":[1,2,"..."]})", R"({"l":[1,2,3,4]})", {}, true},
        {R"({"l":[1,2,"..."]})", R"({"l":[1]})", {}, false},
        {R"({"l":[1,2]})", R"({"l":[1,2,3]})", {}, false},
        {R"({"p":"..."})", R"({"p":"h3eEmvCifBWx"})", {}, true},
        {R"({"p":"..."})", R"({"p":7})", {}, false},
    };
    for (const Case& c : cases) {
        JsonPtr want(parseJsonString(c.want)), got(parseJsonString(c.got));
        EXPECT_EQ(difference(want.get(), got.get(), c.byShape, "answer").empty(), c.same)
            << c.want << " vs " << c.got;
    }
}

}  // namespace
