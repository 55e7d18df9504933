// swxGetPoeSettings, swxSetPoeSettings and swxCyclePower against the
// simulated switch.
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/sim.h"
#include "tests/unit/harness.h"

namespace {

// The wander of the measured draw follows the clock, so another moment could change the 12.7 W
// expected for port 2.
constexpr int64_t kPinned = 1704462310;  // Jan 05 2024 13:45:10 UTC

// The filter behind writes(). A call that is not listed here goes unseen by the tests that expect
// no writes, so a new PoE write has to be added to keep them meaningful.
const std::vector<std::string> kPoeWrites = {"sal_poe_port_pse_enable_set",
                                             "sal_poe_power_th_type_config_set",
                                             "sal_poe_port_classification_type_config_set",
                                             "sal_poe_port_maxpower_config_set",
                                             "sal_poe_port_priority_config_set",
                                             "sal_poe_port_reset_set"};
// Short names for the expected sequences; each must be spelled exactly like its entry in
// kPoeWrites.
const std::string ENABLE = "sal_poe_port_pse_enable_set", THRESHOLD = "sal_poe_power_th_type_config_set",
                  CLASSIFY = "sal_poe_port_classification_type_config_set",
                  MAXPOWER = "sal_poe_port_maxpower_config_set",
                  PRIORITY = "sal_poe_port_priority_config_set", RESET = "sal_poe_port_reset_set";

// Builds one settings item as JSON text, without escaping, so the words must hold no quotes or
// backslashes. Nothing is checked here, which lets tests pass numbers like 17 or words like "12W".
// Items that lack a member or give it another type are written out by hand.
std::string item(int number, const std::string& allocation, const std::string& priority)
{
    return R"({"number":)" + std::to_string(number) + R"(,"maxPowerAllocation":")" + allocation +
           R"(","poePriority":")" + priority + "\"}";
}

// Each test starts from a restarted agent, a fixed clock and an empty journal; requests go in
// through set() or call(), and their effect is read from the journal and from the get request.
class PoeTest : public AgentTest {
   protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        // A pinned clock keeps the measured draw from wandering between reads.
        pinClockAndRestart(kPinned);
        // Last, so that calls logged during set-up and restart do not count as the test's own.
        clearJournal();
    }

    // Takes the items without the brackets; several are joined with commas by the caller.
    JsonPtr set(const std::string& items) { return callSettings("swxSetPoeSettings", items); }
    // Names only, in call order, since the journal was last cleared. A call that failed is
    // included, which the fault test below relies on.
    std::vector<std::string> writes() { return journalCallsAmong(kPoeWrites); }
    // The get request's object for one port, printed.
    std::string listed(int number) { return listedSetting("swxGetPoeSettings", number, sim::kPoePorts); }
    // Picks the item by position, so it depends on the list starting at port 1 without gaps. It
    // does not compare the item's number.
    std::string allocationOf(int number)
    {
        JsonPtr answer = call("swxGetPoeSettings");
        const cJSON* settings = cJSON_GetObjectItem(resultOf(answer.get()), "settings");
        // Port 10 is at index 9. The text is copied into the returned string before the answer
        // that owns it is released.
        return text(cJSON_GetArrayItem(settings, number - 1), "maxPowerAllocation");
    }
};

}  // namespace

// The switch has 18 front ports; PoE is listed for the first sixteen.
TEST_F(PoeTest, ListsPortsOneToSixteenWithTheirDraw)
{
    // The model counts ports from 0 and the requests from 1: ports[1] is listed as number 2 and
    // ports[5] as number 6.
    sim::updateModel([](sim::State& s) {
        s.ports[1].description = "AP lobby";
        // The draw wanders by 0.1 W with the clock: at this moment port 2's
        // 12.8 W reads 0.1 W low and port 6's reads as it is.
        s.ports[5].peer.poweredByPoe = true;
        s.ports[5].peer.pdClass = 4;
        // In tenths of a watt: 123 is listed as 12.3.
        s.ports[5].peer.drawDeciWatts = 123;
    });
    JsonPtr answer = call("swxGetPoeSettings");
    const cJSON* settings = cJSON_GetObjectItem(resultOf(answer.get()), "settings");
    // Fatal, because the checks below index items 1, 5 and 9.
    ASSERT_EQ(cJSON_GetArraySize(settings), 16) << printed(answer.get());
    // Also catches an additional member or a changed order, which looking members up by name would
    // not.
    EXPECT_EQ(memberNames(resultOf(answer.get())), (std::vector<std::string>{"deviceId", "settings"}));
    // 12.8 W less the 0.1 W wander gives 12.7. The allocation and the High priority are the
    // model's starting values, as only the name is set above.
    EXPECT_EQ(printed(cJSON_GetArrayItem(settings, 1)),
              R"({"number":2,"name":"AP lobby","powerConsumption":12.7,"maxPowerAllocation":"AUTO",)"
              R"("poePriority":"High"})");
    EXPECT_EQ(
        printed(cJSON_GetArrayItem(settings, 5)),
        R"({"number":6,"name":"","powerConsumption":12.3,"maxPowerAllocation":"AUTO","poePriority":"Low"})");
    // A port without draw prints a plain 0, not 0.0.
    EXPECT_EQ(
        printed(cJSON_GetArrayItem(settings, 9)),
        R"({"number":10,"name":"","powerConsumption":0,"maxPowerAllocation":"AUTO","poePriority":"Low"})");
}

// How the allocation reads back from the enable flag, the threshold type and
// the maximum power.
TEST_F(PoeTest, AllocationReadsBackFromThresholdTypeAndMaximumPower)
{
    struct Case {
        bool enabled;
        uint32_t thresholdType, maxPower;
        const char* word;
    };
    // Threshold type 1 reads AUTO whatever the maximum power. With type 2 the power decides: up to
    // 76 is 7W, 77 to 149 is 15.4W, and 150 is 30.0W, so the pairs 76/77 and 149/150 pin the
    // borders. A cleared enable flag wins over both, as the last two rows show.
    const Case cases[] = {
        {true, 1, 35, "AUTO"},      {true, 2, 1, "7W"},          {true, 2, 76, "7W"},
        {true, 2, 77, "15.4W"},     {true, 2, 149, "15.4W"},     {true, 2, 150, "30.0W"},
        {false, 2, 77, "DISABLED"}, {false, 1, 150, "DISABLED"},
    };
    for (const Case& c : cases) {
        // Sets all three fields on every pass, so nothing is left over from the case before.
        sim::updateModel([&](sim::State& s) {
            s.ports[9].poe.enabled = c.enabled;
            s.ports[9].poe.thresholdType = c.thresholdType;
            s.ports[9].poe.maxPower = c.maxPower;
        });
        EXPECT_EQ(allocationOf(10), c.word) << c.enabled << " " << c.thresholdType << " " << c.maxPower;
    }
}

// A single port with an unknown code, here number 5, fails the whole list instead of being left
// out of it.
TEST_F(PoeTest, PriorityCodeOutsideTheTableIsAParameterError)
{
    sim::updateModel([](sim::State& s) { s.ports[4].poe.priority = 3; });
    EXPECT_EQ(errorCode(call("swxGetPoeSettings").get()), -32602);
}

// Each allocation is its fixed sequence of platform calls, then the priority.
struct AllocationCase {
    const char* allocation;
    const char* priority;
    // The exact order, including the priority write at the end.
    std::vector<std::string> writes;
    // The tail of the printed object with its closing brace; the test puts the number, name and
    // draw in front.
    const char* after;  // maxPowerAllocation and poePriority read back
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AllocationCase; otherwise a failure would show the struct's raw bytes.
void PrintTo(const AllocationCase& c, std::ostream* os)
{
    *os << c.allocation << " " << c.priority;
}

// Every case gets its own SetUp, so no sequence depends on what an earlier case left on port 10.
class PoeAllocationTest : public PoeTest, public ::testing::WithParamInterface<AllocationCase> {};

TEST_P(PoeAllocationTest, WritesTheSequenceAndReadsBack)
{
    const AllocationCase& c = GetParam();
    JsonPtr answer = set(item(10, c.allocation, c.priority));
    // Success is a result that holds the device id and nothing else; on failure the whole answer
    // is printed.
    ASSERT_EQ(printed(resultOf(answer.get())), R"({"deviceId":"AA:BB:CC:DD:EE:FF"})")
        << printed(answer.get());
    EXPECT_EQ(writes(), c.writes);
    // Port 10 draws nothing in the model, so the fixed head can say 0 for every allocation.
    EXPECT_EQ(listed(10), std::string(R"({"number":10,"name":"","powerConsumption":0,)") + c.after);
}

// DISABLED writes only the enable flag and the priority. AUTO sets the threshold type first and no
// maximum power, while the fixed limits write the maximum power before the classification and
// threshold, and all of them enable the port after that. Cases are named by index, because test
// names may hold only letters, digits and underscores and "15.4W" has a dot.
INSTANTIATE_TEST_SUITE_P(
    EveryWord, PoeAllocationTest,
    ::testing::Values(AllocationCase{"DISABLED",
                                     "Low",
                                     {ENABLE, PRIORITY},
                                     R"("maxPowerAllocation":"DISABLED","poePriority":"Low"})"},
                      AllocationCase{"AUTO",
                                     "High",
                                     {THRESHOLD, CLASSIFY, ENABLE, PRIORITY},
                                     R"("maxPowerAllocation":"AUTO","poePriority":"High"})"},
                      AllocationCase{"7W",
                                     "Critical",
                                     {MAXPOWER, CLASSIFY, THRESHOLD, ENABLE, PRIORITY},
                                     R"("maxPowerAllocation":"7W","poePriority":"Critical"})"},
                      AllocationCase{"15.4W",
                                     "Low",
                                     {MAXPOWER, CLASSIFY, THRESHOLD, ENABLE, PRIORITY},
                                     R"("maxPowerAllocation":"15.4W","poePriority":"Low"})"},
                      AllocationCase{"30.0W",
                                     "High",
                                     {MAXPOWER, CLASSIFY, THRESHOLD, ENABLE, PRIORITY},
                                     R"("maxPowerAllocation":"30.0W","poePriority":"High"})"}),
    [](const ::testing::TestParamInfo<AllocationCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(PoeTest, FixedLimitsWriteTheirMaximumPower)
{
    set(item(3, "7W", "Low") + "," + item(4, "15.4W", "Low") + "," + item(5, "30.0W", "Low"));
    std::vector<std::string> values;
    for (const std::string& line : journalLines())
        if (line.find(MAXPOWER) != std::string::npos) values.push_back(line);
    // Whole journal lines, so the arguments are checked too. Platform ports count from 0: item 3
    // writes to port 2. The values 35, 77 and 150 fall in the ranges that read back as 7W, 15.4W
    // and 30.0W.
    EXPECT_EQ(values,
              (std::vector<std::string>{
                  R"({"call":"sal_poe_port_maxpower_config_set","port":2,"maxPower":35,"result":0})",
                  R"({"call":"sal_poe_port_maxpower_config_set","port":3,"maxPower":77,"result":0})",
                  R"({"call":"sal_poe_port_maxpower_config_set","port":4,"maxPower":150,"result":0})"}));
}

// Every refused item follows a valid one: the request changes nothing.
TEST_F(PoeTest, BadItemsAreParameterErrors)
{
    // Begins with a valid word, so a comparison by prefix, or one that trims or truncates, would
    // wrongly accept it.
    const std::string longWord = "AUTO" + std::string(300, ' ');
    const std::vector<std::string> bad = {
        item(0, "AUTO", "Low"),
        item(17, "AUTO", "Low"),
        item(-1, "AUTO", "Low"),
        item(3, "auto", "Low"),
        item(3, "12W", "Low"),
        item(3, longWord, "Low"),
        R"({"number":3,"poePriority":"Low"})",
        R"({"number":3,"maxPowerAllocation":7,"poePriority":"Low"})",
    };
    for (const std::string& b : bad) {
        clearJournal();
        // The item for port 2 would write ENABLE and PRIORITY if items were applied as they are
        // read; an empty list shows that the whole request is checked first.
        EXPECT_EQ(errorCode(set(item(2, "DISABLED", "High") + "," + b).get()), -32602) << b;
        EXPECT_EQ(writes(), std::vector<std::string>{}) << b;
    }
}

// The priority is the last write of a sequence. Were it checked only then, the port would already
// be switched off when the request is refused.
TEST_F(PoeTest, BadPriorityKeepsTheAllocationToo)
{
    const std::string longPriority = "Low" + std::string(200, 'w');
    // Read once before the loop, as no round may change it.
    const std::string before = allocationOf(4);
    for (const std::string& priority : {std::string("Urgent"), std::string("low"), longPriority}) {
        clearJournal();
        EXPECT_EQ(errorCode(set(item(4, "DISABLED", priority)).get()), -32602) << priority;
        EXPECT_EQ(writes(), std::vector<std::string>{}) << priority;
        EXPECT_EQ(allocationOf(4), before);
    }
}

TEST_F(PoeTest, SettingsArrayIsRequired)
{
    // The capture is closed before the first check, because GoogleTest reports failures on stdout
    // and they would be swallowed.
    testing::internal::CaptureStdout();
    JsonPtr missing = call("swxSetPoeSettings", "{}");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(errorCode(missing.get()), -32602);
    EXPECT_NE(out.find("[assert]: NULL != arrayObj"), std::string::npos) << out;
    EXPECT_EQ(errorCode(call("swxGetPoeSettings", R"({"version":1})").get()), -32602);
}

TEST_F(PoeTest, CycleChecksEveryPortBeforeCyclingAny)
{
    // Covers a bad port after a good one, an empty list, wrong element types and values that are
    // no array. cJSON keeps an object's members as children just like array elements, so {"a":3}
    // is refused only if the type itself is checked.
    for (const char* ports : {"[3,17]", "[]", "[0]", R"([3,"4"])", "[3,true]", "5", R"({"a":3})"}) {
        clearJournal();
        EXPECT_EQ(errorCode(call("swxCyclePower", std::string(R"({"ports":)") + ports + "}").get()), -32602)
            << ports;
        EXPECT_EQ(writes(), std::vector<std::string>{}) << ports;
    }
    EXPECT_EQ(errorCode(call("swxCyclePower", "{}").get()), -32602);
}

TEST_F(PoeTest, CycleResetsEachListedPortAndTheDeviceRestarts)
{
    // The fraction is dropped: 9.7 means port 9, which the platform call below gets as 8.
    JsonPtr answer = call("swxCyclePower", R"({"ports":[2,9.7]})");
    EXPECT_EQ(printed(resultOf(answer.get())), R"({"deviceId":"AA:BB:CC:DD:EE:FF"})")
        << printed(answer.get());
    std::vector<std::string> resets;
    for (const std::string& line : journalLines())
        if (line.find(RESET) != std::string::npos) resets.push_back(line);
    EXPECT_EQ(resets, (std::vector<std::string>{
                          R"({"call":"sal_poe_port_reset_set","port":1,"reset":1,"result":0})",
                          R"({"call":"sal_poe_port_reset_set","port":8,"reset":1,"result":0})"}));
    EXPECT_EQ(sys_port_linkStatus_ret(1), 0);  // the access point lost its power
    // The comma belongs to the search text, so a draw such as 0.5 does not match.
    EXPECT_NE(listed(2).find(R"("powerConsumption":0,)"), std::string::npos);
}

// Each platform call fails through the fault file and stops the request with
// its code; a cycle stops at the failing port.
TEST_F(PoeTest, PlatformFailuresStopWithTheirCode)
{
    struct Case {
        const char* function;
        const char* method;
        const char* params;
        // The PoE writes up to and including the failing one; none may follow, not even one that
        // undoes an earlier step.
        std::vector<std::string> writes;
    };
    // Each request is chosen to reach its function: the maximum power fails only for a fixed
    // limit, so that row uses 30.0W. The priority row sends two ports and expects ENABLE and
    // PRIORITY once, which shows that port 2 is left alone after port 1 fails.
    const Case cases[] = {
        {"sal_port_descp_get", "swxGetPoeSettings", "{}", {}},
        {"sal_poe_port_measurements_query_get", "swxGetPoeSettings", "{}", {}},
        {"sal_poe_port_ext_config_query_get", "swxGetPoeSettings", "{}", {}},
        {"sal_poe_port_config_query_get", "swxGetPoeSettings", "{}", {}},
        {"sal_poe_port_pse_enable_set",
         "swxSetPoeSettings",
         R"({"settings":[{"number":1,"maxPowerAllocation":"AUTO","poePriority":"Low"}]})",
         {THRESHOLD, CLASSIFY, ENABLE}},
        {"sal_poe_power_th_type_config_set",
         "swxSetPoeSettings",
         R"({"settings":[{"number":1,"maxPowerAllocation":"AUTO","poePriority":"Low"}]})",
         {THRESHOLD}},
        {"sal_poe_port_classification_type_config_set",
         "swxSetPoeSettings",
         R"({"settings":[{"number":1,"maxPowerAllocation":"7W","poePriority":"Low"}]})",
         {MAXPOWER, CLASSIFY}},
        {"sal_poe_port_maxpower_config_set",
         "swxSetPoeSettings",
         R"({"settings":[{"number":1,"maxPowerAllocation":"30.0W","poePriority":"Low"}]})",
         {MAXPOWER}},
        {"sal_poe_port_priority_config_set",
         "swxSetPoeSettings",
         R"({"settings":[{"number":1,"maxPowerAllocation":"DISABLED","poePriority":"Low"},{"number":2,"maxPowerAllocation":"DISABLED","poePriority":"Low"}]})",
         {ENABLE, PRIORITY}},
        {"sal_poe_port_reset_set", "swxCyclePower", R"({"ports":[1,2]})", {RESET}},
    };
    for (const Case& c : cases) {
        setFault(c.function, 29);
        clearJournal();
        // The platform's 29 comes back as it is, not mapped to another code.
        EXPECT_EQ(errorCode(call(c.method, c.params).get()), 29) << c.function;
        EXPECT_EQ(writes(), c.writes) << c.function;
        // A fault must not reach the next row: the get rows all expect 29 and could pass on the
        // first row's fault alone.
        clearFaults();
    }
}
