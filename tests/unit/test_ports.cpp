// swxGetCurrentPortSettings and swxSetCurrentPortSettings against the
// simulated switch.
#include <string>
#include <vector>

#include "app/ports.h"
#include "sim/sim.h"
#include "tests/unit/harness.h"

namespace {

// The filter behind writes(): a port write missing from this list would go unnoticed by the tests
// that expect none.
const std::vector<std::string> kPortWrites = {"sal_port_descp_set", "sal_port_speed_set",
                                              "sal_port_duplex_set", "sal_port_enable_set"};
const std::string DESC = "sal_port_descp_set", SPEED = "sal_port_speed_set", DUPLEX = "sal_port_duplex_set",
                  ENABLE = "sal_port_enable_set";

// Builds one item as JSON text without escaping or checking, so tests can pass bad numbers and
// words, but no quotes or backslashes.
std::string port(int number, const std::string& name, const std::string& speed, const std::string& duplex)
{
    return R"({"number":)" + std::to_string(number) + R"(,"name":")" + name + R"(","linkSpeed":")" + speed +
           R"(","duplex":")" + duplex + "\"}";
}

// Clears no journal in SetUp, unlike the PoE fixture; tests that make a second request and look
// only at its writes clear it themselves.
class PortsTest : public AgentTest {
   protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        setPortSettingsPause(0);  // the suite does not wait out the settling second
    }
    void TearDown() override
    {
        // The pause is set through a free function and would otherwise stay at 0 for later tests
        // in the process. The 1 is a literal, not a saved value.
        setPortSettingsPause(1);
        AgentTest::TearDown();
    }

    JsonPtr set(const std::string& items) { return callSettings("swxSetCurrentPortSettings", items); }
    // A failed ASSERT ends only this helper; the calling test goes on with its own checks.
    void setOk(const std::string& items)
    {
        JsonPtr answer = set(items);
        ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
    }
    std::vector<std::string> writes() { return journalCallsAmong(kPortWrites); }
    // The get request's object for one port, printed.
    std::string listed(int number)
    {
        return listedSetting("swxGetCurrentPortSettings", number, sim::kFrontPorts);
    }
};

}  // namespace

TEST_F(PortsTest, ListsEveryFrontPortInOrder)
{
    EXPECT_EQ(listed(1), R"({"number":1,"name":"","linkSpeed":"AUTO","duplex":"AUTO"})");
    EXPECT_EQ(listed(18), R"({"number":18,"name":"","linkSpeed":"AUTO","duplex":"AUTO"})");
}

TEST_F(PortsTest, DisabledPortReadsDisabledWhateverItsSpeed)
{
    // ports[1] is port 2. It has a fixed 100M behind the cleared flag, so a reader that looked at
    // the speed first would not say DISABLED.
    sim::updateModel([](sim::State& s) {
        s.ports[1].description = "cam";
        s.ports[1].enabled = false;
        s.ports[1].speedAuto = 0;
        s.ports[1].speed = SPEED_100M;
    });
    EXPECT_EQ(listed(2), R"({"number":2,"name":"cam","linkSpeed":"DISABLED","duplex":"AUTO"})");
}

TEST_F(PortsTest, SpeedCodeOutsideTheTableIsAParameterError)
{
    // Auto is turned off so that the fixed speed code counts. One bad port fails the whole list.
    sim::updateModel([](sim::State& s) {
        s.ports[0].speedAuto = 0;
        s.ports[0].speed = 3;
    });
    EXPECT_EQ(errorCode(call("swxGetCurrentPortSettings").get()), -32602);
}

// What one item writes, in order, starting from the default AUTO/AUTO port,
// and how the port reads back.
struct WriteCase {
    int number;
    const char* speed;
    const char* duplex;
    // Exact order; a write that is not needed fails the case just like a missing one.
    std::vector<std::string> writes;
    // The tail of the printed object with its closing brace; number and name are put in front by
    // the test.
    const char* after;  // linkSpeed/duplex read back
};

// Has to stay in WriteCase's namespace for GoogleTest to find it.
void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << "port " << c.number << " " << c.speed << " " << c.duplex;
}

class PortWriteTest : public PortsTest, public ::testing::WithParamInterface<WriteCase> {};

// Each case has its own SetUp, so the comparison with the current settings always starts from the
// default port.
TEST_P(PortWriteTest, WritesInTheOrderTheSpeedNeeds)
{
    const WriteCase& c = GetParam();
    setOk(port(c.number, "lab", c.speed, c.duplex));
    EXPECT_EQ(writes(), c.writes);
    EXPECT_EQ(listed(c.number), R"({"number":)" + std::to_string(c.number) + R"(,"name":"lab",)" + c.after);
}

// 1Gbps on a front port writes the duplex before the speed; 10Mbps, 100Mbps and DISABLED write the
// speed first. AUTO/AUTO equals the starting state, so only the description is written. Ports 17
// and 18 skip the duplex and read back AUTO, even when given HALF or a word that is no duplex.
INSTANTIATE_TEST_SUITE_P(
    BothPortKinds, PortWriteTest,
    ::testing::Values(
        WriteCase{
            1, "1Gbps", "FULL", {DESC, DUPLEX, SPEED, ENABLE}, R"("linkSpeed":"1Gbps","duplex":"FULL"})"},
        WriteCase{
            2, "100Mbps", "HALF", {DESC, SPEED, DUPLEX, ENABLE}, R"("linkSpeed":"100Mbps","duplex":"HALF"})"},
        WriteCase{
            16, "10Mbps", "FULL", {DESC, SPEED, DUPLEX, ENABLE}, R"("linkSpeed":"10Mbps","duplex":"FULL"})"},
        WriteCase{3,
                  "DISABLED",
                  "AUTO",
                  {DESC, SPEED, DUPLEX, ENABLE},
                  R"("linkSpeed":"DISABLED","duplex":"AUTO"})"},
        WriteCase{4, "AUTO", "AUTO", {DESC}, R"("linkSpeed":"AUTO","duplex":"AUTO"})"},
        // The uplinks take no duplex: whatever duplex is given, none is written.
        WriteCase{17, "1Gbps", "HALF", {DESC, SPEED, ENABLE}, R"("linkSpeed":"1Gbps","duplex":"AUTO"})"},
        WriteCase{18, "AUTO", "anything", {DESC}, R"("linkSpeed":"AUTO","duplex":"AUTO"})"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) {
        // Test names must be unique, so each row needs a port number of its own.
        return "port" + std::to_string(info.param.number);
    });

TEST_F(PortsTest, SameSettingsAgainWriteOnlyTheDescription)
{
    setOk(port(5, "cam", "100Mbps", "FULL"));
    // Drops the writes of the first request, so only those of the repeated one are compared.
    clearJournal();
    setOk(port(5, "camera", "100Mbps", "FULL"));
    EXPECT_EQ(writes(), std::vector<std::string>{DESC});
    EXPECT_EQ(listed(5), R"({"number":5,"name":"camera","linkSpeed":"100Mbps","duplex":"FULL"})");
}

// A port disabled elsewhere (its speed record still auto) comes up when asked
// for the speed it already has: the enable flag belongs to the comparison.
TEST_F(PortsTest, DisabledPortComesUpBehindAnUnchangedSpeedRecord)
{
    // ports[6] is port 7 and ports[16] is port 17, one of each kind.
    sim::updateModel([](sim::State& s) { s.ports[6].enabled = s.ports[16].enabled = false; });
    setOk(port(7, "", "AUTO", "AUTO") + "," + port(17, "", "AUTO", "AUTO"));
    // Four writes for port 7, then three for the uplink, which has no duplex write. DESC appears
    // although the name stays empty: the description is written without a comparison.
    EXPECT_EQ(writes(), (std::vector<std::string>{DESC, SPEED, DUPLEX, ENABLE, DESC, SPEED, ENABLE}));
    EXPECT_EQ(listed(7), R"({"number":7,"name":"","linkSpeed":"AUTO","duplex":"AUTO"})");
    EXPECT_EQ(listed(17), R"({"number":17,"name":"","linkSpeed":"AUTO","duplex":"AUTO"})");
}

// Every refused item comes after a valid one, which stays applied.
TEST_F(PortsTest, BadItemsAreParameterErrors)
{
    const std::string longName(128, 'd');
    const std::string longWord = "AUTO" + std::string(300, ' ');
    // Port 17 refuses the 10Mbps that port 16 takes. Port 18 ignores an unknown duplex word such
    // as "anything", but the overlong one is still refused, as are members that are absent or of
    // the wrong type.
    const std::vector<std::string> bad = {
        port(0, "x", "AUTO", "AUTO"),
        port(19, "x", "AUTO", "AUTO"),
        port(-3, "x", "AUTO", "AUTO"),
        port(17, "x", "10Mbps", "AUTO"),
        port(1, "x", "2Gbps", "AUTO"),
        port(1, "x", "auto", "AUTO"),
        port(1, "x", "AUTO", "SIMPLEX"),
        port(1, longName, "AUTO", "AUTO"),
        port(1, "x", longWord, "AUTO"),
        port(18, "x", "AUTO", longWord),
        R"({"number":1,"linkSpeed":"AUTO","duplex":"AUTO"})",
        R"({"number":1,"name":"x","duplex":"AUTO"})",
        R"({"number":1,"name":"x","linkSpeed":"AUTO"})",
        R"({"number":1,"name":7,"linkSpeed":"AUTO","duplex":"AUTO"})",
    };
    for (const std::string& b : bad) {
        clearJournal();
        // The item for port 2 would write at least its description if it were applied on the way,
        // so the empty journal shows that all items are checked before the first write.
        EXPECT_EQ(errorCode(set(port(2, "kept", "AUTO", "AUTO") + "," + b).get()), -32602) << b;
        EXPECT_EQ(writes(), std::vector<std::string>{}) << b << ": the valid item before it is not applied";
    }
}

TEST_F(PortsTest, DescriptionOfTheFullLengthIsTaken)
{
    // The longest name that is accepted; one more character is refused above.
    const std::string name(127, 'd');
    setOk(port(3, name, "AUTO", "AUTO"));
    EXPECT_EQ(listed(3), R"({"number":3,"name":")" + name + R"(","linkSpeed":"AUTO","duplex":"AUTO"})");
}

TEST_F(PortsTest, SettingsArrayIsRequiredAndMayBeEmpty)
{
    // Ended before the checks, so that their failure messages still reach stdout.
    testing::internal::CaptureStdout();
    JsonPtr missing = call("swxSetCurrentPortSettings", "{}");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(errorCode(missing.get()), -32602);
    EXPECT_NE(out.find("[assert]: NULL != arrayObj"), std::string::npos) << out;

    clearJournal();
    // An empty array is a valid request that succeeds and writes nothing.
    JsonPtr empty = call("swxSetCurrentPortSettings", R"({"settings":[]})");
    EXPECT_EQ(printed(resultOf(empty.get())), R"({"deviceId":"AA:BB:CC:DD:EE:FF"})");
    EXPECT_EQ(writes(), std::vector<std::string>{});
}

TEST_F(PortsTest, PlatformFailuresStopWithTheirCode)
{
    // The fault is on a reading call and stays set for both requests below.
    setFault("sal_port_duplex_get", 27);
    EXPECT_EQ(errorCode(call("swxGetCurrentPortSettings").get()), 27);
    clearJournal();
    EXPECT_EQ(errorCode(set(port(1, "x", "AUTO", "AUTO")).get()), 27);
    // The set request reads the current duplex before its first write, so not even the description
    // is changed when that read fails.
    EXPECT_EQ(writes(), std::vector<std::string>{});
}
