// The LLDP neighbour table (vdGenLldpMibJson, swxGetMIB) against the
// simulated switch, and its two character helpers.
#include <string>
#include <vector>

#include "app/lldp.h"
#include "sim/sim.h"
#include "tests/unit/harness.h"

namespace {

uint32_t ip4(int a, int b, int c, int d)
{
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

// A neighbour that meets the management address condition.
sim::LldpNeighbour managed()
{
    sim::LldpNeighbour n;
    // The full object needs this chassis subtype together with management subtype 1 below.
    // Changing either one, as several rows of kNeighbourCases do, reduces the object to kShort.
    n.chassisSubtype = 4;
    n.chassisId = "02:AA:BB:CC:DD:EE";
    n.portSubtype = 5;
    n.portId = "gi0/1";
    n.sysName = "edge-3";
    n.sysDesc = "Edge switch";
    n.capabilities = "Bridge";
    n.mgmtSubtype = 1;
    n.mgmtIp = ip4(192, 168, 0, 53);
    return n;
}

class LldpTest : public AgentTest {
   protected:
    // Only port 10 has neighbours, and link.
    void neighbours(const std::vector<sim::LldpNeighbour>& list)
    {
        // The default switch has neighbours of its own, so each port's list is emptied first and
        // the answer then depends on the given list alone. Index 9 is port 10, because the model
        // counts from 0 and "lport" from 1.
        sim::updateModel([&](sim::State& s) {
            for (auto& port : s.ports)
                port.lldp.clear();
            s.ports[9].peer.connected = true;
            s.ports[9].lldp = list;
        });
        // Cleared last, so that the journal holds just the calls of the request that follows.
        // FiveNeighboursPerPortAtMost counts them.
        clearJournal();
    }
    std::string mib()
    {
        // Returns the table as printed JSON, so a comparison covers the order of members as well
        // as their values. The check on the reply's own two members is made here for each caller.
        JsonPtr answer = call("swxGetMIB");
        EXPECT_EQ(memberNames(resultOf(answer.get())), (std::vector<std::string>{"deviceId", "mib"}));
        return printed(cJSON_GetObjectItem(resultOf(answer.get()), "mib"));
    }
};

// One row is a change to the neighbour from managed() and the object expected for it, without the
// array brackets. The change is a plain function pointer, so its lambda can capture nothing.
struct NeighbourCase {
    const char* what;
    void (*change)(sim::LldpNeighbour&);
    const char* object;  // the neighbour's object in the table
};

// GoogleTest finds this by argument lookup and prints the row's description in its messages.
// Without it the struct would be shown as raw bytes.
void PrintTo(const NeighbourCase& c, std::ostream* os)
{
    *os << c.what;
}

// What is left of a neighbour when the condition for the full object fails: the local port and the
// chassis text, with no name, description or remote port.
constexpr const char* kShort = R"({"lport":10,"mac":"02:AA:BB:CC:DD:EE"})";

const NeighbourCase kNeighbourCases[] = {
    {"managed", [](sim::LldpNeighbour&) {},
     R"({"lport":10,"mac":"02:AA:BB:CC:DD:EE","ip":"192.168.0.53","cap":2,"name":"edge-3",)"
     R"("desc":"Edge switch","rport":"gi0/1","sub":"5"})"},
    {"locally assigned chassis", [](sim::LldpNeighbour& n) { n.chassisSubtype = 7; }, kShort},
    {"network address chassis", [](sim::LldpNeighbour& n) { n.chassisSubtype = 5; }, kShort},
    {"IPv6 management address",
     [](sim::LldpNeighbour& n) {
         n.mgmtSubtype = 2;
         n.mgmtAddress = "fd00::53";
     },
     kShort},
    {"IEEE 802 management address",
     [](sim::LldpNeighbour& n) {
         n.mgmtSubtype = 6;
         n.mgmtAddress = "02:AA:BB:CC:DD:EE";
     },
     kShort},
    {"no management address", [](sim::LldpNeighbour& n) { n.mgmtSubtype = 0; }, kShort},
    {"several capabilities",
     [](sim::LldpNeighbour& n) {
         // Router counts 4 and Bridge 2, and the higher one is reported. The port ID is digits
         // only, so it is written as "17", while "sub" repeats the port subtype as text.
         n.capabilities = "Bridge, Router";
         n.portId = "0017";
         n.portSubtype = 7;
     },
     R"({"lport":10,"mac":"02:AA:BB:CC:DD:EE","ip":"192.168.0.53","cap":4,"name":"edge-3",)"
     R"("desc":"Edge switch","rport":"17","sub":"7"})"},
    {"control bytes",
     [](sim::LldpNeighbour& n) {
         // In the chassis text the tab, 0x7f and both bytes of the accented letter each become a
         // space, which gives "ab c", three spaces and "!". Name and description keep their bytes,
         // and the tab in the name appears as a JSON escape. An empty port ID still gets its
         // member.
         n.chassisId = "ab\tc\x7f\xc3\xa9!";
         n.sysName = "edge\t3";
         n.sysDesc = "Caf\xc3\xa9";
         n.capabilities = "Station Only";
         n.portId = "";
     },
     "{\"lport\":10,\"mac\":\"ab c   !\",\"ip\":\"192.168.0.53\",\"cap\":7,\"name\":\"edge\\t3\","
     "\"desc\":\"Caf\xc3\xa9\",\"rport\":\"\",\"sub\":\"5\"}"},
};

// Takes the helpers from LldpTest and the row from WithParamInterface, so each row runs as a test
// with its own set-up.
class NeighbourObjectTest : public LldpTest, public ::testing::WithParamInterface<NeighbourCase> {};

TEST_P(NeighbourObjectTest, CarriesTheMembersItsAnnouncementAllows)
{
    sim::LldpNeighbour n = managed();
    GetParam().change(n);
    neighbours({n});
    EXPECT_EQ(mib(), std::string("[") + GetParam().object + "]");
}

INSTANTIATE_TEST_SUITE_P(EachCondition, NeighbourObjectTest, ::testing::ValuesIn(kNeighbourCases),
                         [](const ::testing::TestParamInfo<NeighbourCase>& info) {
                             // The descriptions contain spaces, which GoogleTest does not accept
                             // in test names, so the row's index makes the name.
                             return "case" + std::to_string(info.index);
                         });

TEST_F(LldpTest, CapabilityIsTheHighestNameInTheText)
{
    // Position in the text does not matter: "Bridge, Router" gives 4 although Bridge comes first.
    // A text without a known name gives 0, the same as "Other".
    const std::pair<const char*, int> cases[] = {
        {"Bridge, Router", 4}, {"Bridge", 2}, {"Station Only", 7},        {"Bridge, WLAN Access Point", 3},
        {"Repeater", 1},       {"Other", 0},  {"DOCSIS cable device", 6}, {"none of them", 0},
    };
    for (const auto& [text, cap] : cases) {
        sim::LldpNeighbour n = managed();
        n.capabilities = text;
        neighbours({n});
        JsonPtr answer = call("swxGetMIB");
        // A pointer into the tree that answer owns, so answer has to stay alive while object is
        // used.
        const cJSON* object = cJSON_GetArrayItem(cJSON_GetObjectItem(resultOf(answer.get()), "mib"), 0);
        EXPECT_EQ(cJSON_GetObjectItem(object, "cap")->valueint, cap) << text;
    }
}

TEST_F(LldpTest, DigitOnlyPortIdsAreWrittenAsTheirValue)
{
    // Only a text made up of digits loses its leading zeros, and "000" keeps one. A sign, slash or
    // letter leaves the text as it was.
    const std::pair<const char*, const char*> cases[] = {
        {"0017", "17"},
        {"7", "7"},
        {"000", "0"},
        {"00042949672960", "42949672960"},  // past 32 bits: every digit kept
        {"ge-0/0/5", "ge-0/0/5"},
        {"12a", "12a"},
        {"-5", "-5"},
    };
    for (const auto& [portId, rport] : cases) {
        sim::LldpNeighbour n = managed();
        n.portId = portId;
        neighbours({n});
        JsonPtr answer = call("swxGetMIB");
        const cJSON* object = cJSON_GetArrayItem(cJSON_GetObjectItem(resultOf(answer.get()), "mib"), 0);
        EXPECT_STREQ(text(object, "rport"), rport) << portId;
    }
}

// The record holds at most 257 characters of chassis ID; the agent's text
// takes 256 of them.
TEST_F(LldpTest, LongChassisIdIsCutAndAnEmptyOneLeftOut)
{
    sim::LldpNeighbour longId = managed();
    longId.chassisId = std::string(400, 'c');
    sim::LldpNeighbour empty = managed();
    empty.chassisId = "";
    neighbours({longId, empty});
    JsonPtr answer = call("swxGetMIB");
    const cJSON* list = cJSON_GetObjectItem(resultOf(answer.get()), "mib");
    // Two neighbours were set and one is listed, so the empty chassis ID produced no object. The
    // assertion stops the test before item 0 is read from an empty list.
    ASSERT_EQ(cJSON_GetArraySize(list), 1) << printed(answer.get());
    EXPECT_EQ(std::string(text(cJSON_GetArrayItem(list, 0), "mac")), std::string(256, 'c'));
}

// Five neighbours per port are asked for, in port then index order; a sixth
// is never asked for.
TEST_F(LldpTest, FiveNeighboursPerPortAtMost)
{
    std::vector<sim::LldpNeighbour> six;
    for (int i = 0; i < 6; ++i) {
        six.push_back(managed());
        // This subtype gives the short object, which keeps the expected table down to port and
        // chassis text.
        six.back().chassisSubtype = 7;
        six.back().chassisId = "n" + std::to_string(i);
    }
    neighbours(six);
    EXPECT_EQ(mib(), R"([{"lport":10,"mac":"n0"},{"lport":10,"mac":"n1"},{"lport":10,"mac":"n2"},)"
                     R"({"lport":10,"mac":"n3"},{"lport":10,"mac":"n4"}])");
    size_t asked = 0;
    for (const std::string& line : journalLines()) {
        if (line.find("sal_lldp_portRemoteEntryInfo_get") == std::string::npos) continue;
        ++asked;
        // Indexes start at 0, so index 5 would be the sixth neighbour.
        EXPECT_EQ(line.find(R"("index":5)"), std::string::npos) << line;
    }
    // Ports without neighbours are asked five times too, so a missing entry does not end the
    // reading of a port.
    EXPECT_EQ(asked, size_t(sim::kFrontPorts) * 5);
}

// A neighbour read that fails is no error: the table simply lacks it.
TEST_F(LldpTest, FailedReadsLeaveNeighboursOutAndOnlyTheCheckFails)
{
    neighbours({managed()});
    setFault("sal_lldp_portRemoteEntryInfo_get", 30);
    EXPECT_EQ(mib(), "[]");
    // The fault would otherwise stay set, and the refusal below is meant to come from the version
    // alone.
    clearFaults();
    EXPECT_EQ(errorCode(call("swxGetMIB", R"({"version":1})").get()), -32602);
}

// The default switch shows neighbours of several kinds on its linked ports.
TEST_F(LldpTest, DefaultSwitchListsItsNeighbours)
{
    JsonPtr answer = call("swxGetMIB");
    const cJSON* list = cJSON_GetObjectItem(resultOf(answer.get()), "mib");
    EXPECT_GE(cJSON_GetArraySize(list), 8) << printed(answer.get());
    // The searched text stops after "cap", which leaves name, description and remote port free to
    // change in the default switch.
    EXPECT_NE(printed(list).find(R"({"lport":17,"mac":"02:1A:7E:AA:00:01","ip":"192.168.0.1","cap":4,)"),
              std::string::npos);
}

TEST(LldpText, ConversionReplacesControlAndHighBytesWithinItsBuffer)
{
    // Zeroed by the caller, since the conversion writes no terminator. Of the nine input
    // characters seven fit: "a", five replaced bytes and the real space. The "z" and "!" are
    // dropped.
    char out[8] = {};
    EXPECT_EQ(_json_validstr_conv("a\x01\x1f\x7f\x80\xff z!", out, sizeof out), 0);
    EXPECT_STREQ(out, "a      ");  // seven characters: the eighth byte stays the terminator
    char fresh[4] = {'x', 'x', 'x', 'x'};
    _json_validstr_conv("ab", fresh, sizeof fresh);
    EXPECT_EQ(std::string(fresh, 4), "abxx");  // no terminator of its own
}

TEST(LldpText, PortIdIsDigitsOnly)
{
    // A result of 1 means that no character other than a digit was found, which is why the empty
    // text gives 1 as well. A null pointer gives 0.
    EXPECT_EQ(remote_port_id_isString("0017"), 1);
    EXPECT_EQ(remote_port_id_isString(""), 1);
    EXPECT_EQ(remote_port_id_isString("1/2"), 0);
    EXPECT_EQ(remote_port_id_isString(" 12"), 0);
    EXPECT_EQ(remote_port_id_isString(nullptr), 0);
}

}  // namespace
