// swxGetMacTable with its port list text, and swxGetDetailedPortStatistics,
// against the simulated switch.
#include <string>
#include <vector>

#include "app/mac_table.h"
#include "app/tarq_client.h"
#include "platform/platform.h"
#include "sim/sim.h"
#include "tests/unit/harness.h"

namespace {

// The simulated clock is held at this value and moved by explicit steps in the tests, so the table
// does not depend on when or how fast they run.
constexpr int64_t kPinned = 1704462310;
constexpr int kLearned = 25;  // addresses behind port 10 in the fixture's switch

// A switch whose table is: its own address, one static entry, then the 25
// addresses 02:00:00:0A:00:00 ... 02:00:00:0A:00:18 learned on port 10.
class MacTableTest : public AgentTest {
   protected:
    void SetUp() override
    {
        // The base set-up runs first, so the changes below are made on top of the state it leaves.
        AgentTest::SetUp();
        sim::updateModel([](sim::State& s) {
            s.clockPinned = kPinned;
            s.macLearnPerSecond = 0;
            // Each front port gets an empty peer before port 10 gets its own. Addresses behind the
            // default switch's other ports would otherwise mix with the 25 numbered ones.
            for (uint32_t p = 0; p < uint32_t(sim::kFrontPorts); ++p)
                s.ports[p].peer = sim::Peer{};
            s.ports[9].peer.connected = true;
            s.ports[9].peer.generatedMacs = kLearned;
            sim::restartDevice(s);
            // The clock goes one step past the restart within the same update. From here on the 25
            // addresses are in the table.
            s.clockPinned += 1;
        });
        clearJournal();
    }

    // Both numbers are sent as given, negative or too large ones included, so that the bounds
    // tests can use the same helper as the valid pages.
    JsonPtr page(int offset, int limit)
    {
        return call("swxGetMacTable",
                    R"({"offset":)" + std::to_string(offset) + R"(,"limit":)" + std::to_string(limit) + "}");
    }
    // The last byte of each listed address, which numbers the learned ones.
    std::vector<int> listed(const cJSON* answer)
    {
        // An answer without "macList" gives an empty vector, because the cJSON loop accepts a null
        // array. An error therefore looks like an empty page, and a caller that needs to tell them
        // apart checks errorCode first.
        std::vector<int> out;
        const cJSON* entry;
        cJSON_ArrayForEach(entry, cJSON_GetObjectItem(resultOf(answer), "macList"))
        {
            // The last two digits start at character 15 and are read as hexadecimal:
            // "02:00:00:0A:00:18" gives 0x18, which is 24, the last of the 25 addresses.
            out.push_back(std::stoi(std::string(text(entry, "mac")).substr(15), nullptr, 16));
        }
        return out;
    }
};

// The upper end is left out, so range(20, 25) is 20 to 24, and equal ends give an empty list.
std::vector<int> range(int from, int to)
{
    std::vector<int> out;
    for (int i = from; i < to; ++i)
        out.push_back(i);
    return out;
}

// Ports are given counting from 0 and appear in the text counting from 1. A start text is placed
// in the buffer beforehand to show that the conversion appends to what is there.
std::string bitmapText(std::vector<uint32_t> ports, const std::string& start = "", size_t size = 64)
{
    uint32_t set[PORT_SET_WORDS] = {};
    for (uint32_t p : ports)
        portSetAdd(set, p);
    // The conversion is told size, while the buffer is 8 zero bytes longer. The text read back
    // below therefore ends within the buffer even if the conversion fills all the bytes it was
    // given.
    std::vector<char> text(size + 8, '\0');
    start.copy(text.data(), start.size());
    Tarq_Bitmap2numstr(set, text.data(), size);
    return text.data();
}

}  // namespace

TEST_F(MacTableTest, ReplyCarriesThePageAndTheTableSize)
{
    JsonPtr answer = page(0, 2);
    // Comparing the whole result as text fixes the order of members and shows that neither the
    // switch's own address nor the static entry is listed.
    EXPECT_EQ(
        printed(resultOf(answer.get())),
        R"({"deviceId":"AA:BB:CC:DD:EE:FF","offset":0,"limit":2,"totalCount":26,"macList":[)"
        R"({"mac":"02:00:00:0A:00:00","vlan":1,"port":10},{"mac":"02:00:00:0A:00:01","vlan":1,"port":10}]})");
}

// offset counts reported entries: the own address and the static entry ahead
// of the learned ones move no page, and skipped entries do not count towards
// limit.
TEST_F(MacTableTest, PagesAtTheOffsetAndLimitBounds)
{
    struct Case {
        int offset, limit;
        std::vector<int> listed;
    };
    // Past the end is an empty page and no error: offset 24 with limit 10 lists address 24 alone,
    // and offset 25 lists nothing. A limit of 0 or below is accepted as well and lists nothing.
    const Case cases[] = {
        {0, 3, range(0, 3)},
        {1, 3, range(1, 4)},
        {2, 3, range(2, 5)},
        {0, 1000, range(0, kLearned)},
        {20, 1000, range(20, kLearned)},
        {kLearned - 1, 10, {kLearned - 1}},
        {kLearned, 10, {}},
        {5000, 10, {}},
        {0, 0, {}},
        {0, -5, {}},
    };
    for (const Case& c : cases) {
        JsonPtr answer = page(c.offset, c.limit);
        // Without this stop an error answer would pass the rows that expect an empty list.
        ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
        EXPECT_EQ(listed(answer.get()), c.listed) << c.offset << "/" << c.limit;
        // The total stays 26 whatever the page, one more than the 25 entries that paging reaches.
        // A client that pages until it has totalCount entries would therefore never get there.
        EXPECT_EQ(cJSON_GetObjectItem(resultOf(answer.get()), "totalCount")->valueint, 26);
    }
    // A limit of 1000 is served above and 1001 is refused. A negative offset is refused too,
    // unlike a negative limit.
    EXPECT_EQ(errorCode(page(0, 1001).get()), -32602);
    EXPECT_EQ(errorCode(page(-1, 10).get()), -32602);
    EXPECT_EQ(errorCode(call("swxGetMacTable", R"({"version":2,"limit":5})").get()), -32602);
    EXPECT_EQ(listed(call("swxGetMacTable", "{}").get()), std::vector<int>{});
}

// Consecutive pages hold every entry once, whatever the page size.
TEST_F(MacTableTest, ConsecutivePagesHoldEveryEntryOnce)
{
    for (int limit : {1, 4, 7, kLearned}) {
        std::vector<int> all;
        // The end is included, so limits 1 and 25 also ask for the page at offset 25, which has to
        // be empty. With limit 7 the pages start at 0, 7, 14 and 21, and the last one holds four
        // entries.
        for (int offset = 0; offset <= kLearned; offset += limit) {
            const std::vector<int> one = listed(page(offset, limit).get());
            all.insert(all.end(), one.begin(), one.end());
        }
        EXPECT_EQ(all, range(0, kLearned)) << "limit " << limit;
    }
}

// Addresses learned behind an aggregated port belong to the group's port.
TEST_F(MacTableTest, GroupMembersReportTheGroupPort)
{
    // Members 9 and 10 are ports 10 and 11. The group's port comes after the 18 front ports: group
    // index 1 is logical port 19 counted from 0, so the entries show port 20.
    sim::updateModel([](sim::State& s) {
        s.groups[1].role = ROLE_STATIC;
        portSetAdd(s.groups[1].members.data(), 9);
        portSetAdd(s.groups[1].members.data(), 10);
        sim::changeVlanConfig(s, 9);
        s.clockPinned += 2;
    });
    JsonPtr answer = page(0, 1);
    EXPECT_EQ(printed(cJSON_GetObjectItem(resultOf(answer.get()), "macList")),
              R"([{"mac":"02:00:00:0A:00:00","vlan":1,"port":20}])");
}

TEST_F(MacTableTest, PlatformFailuresStopWithTheirCode)
{
    // Each function fails on its own and the platform's code 38 reaches the client unchanged,
    // whereas the counters below turn a failed read into -32602. The fault is cleared after each
    // round, so that one function cannot hide the next.
    for (const char* function : {"sal_l2_macTbl_generate", "sal_sys_macAddr_get", "sal_l2_macEntry_get",
                                 "sal_l2_static_macEntry_search", "sys_util_mac2Str"}) {
        setFault(function, 38);
        EXPECT_EQ(errorCode(page(0, 10).get()), 38) << function;
        clearFaults();
    }
}

// Port list text: single ports, runs, a run that reaches the last logical
// port (26), and a text too long for its buffer, cut after a whole item.
class PortListText : public AgentTest {};

TEST_F(PortListText, WritesSinglePortsAndRuns)
{
    EXPECT_EQ(bitmapText({}), "");
    EXPECT_EQ(bitmapText({5}), "6");
    // A port with no neighbour in the set stands alone, and two adjacent ports already make a run,
    // as "1-2" shows.
    EXPECT_EQ(bitmapText({0, 2, 3, 4}), "1,3-5");
    EXPECT_EQ(bitmapText({0, 1}), "1-2");
    EXPECT_EQ(bitmapText({0, 1, 3}), "1-2,4");
    EXPECT_EQ(bitmapText({17, 24, 25}), "18,25-26");
    EXPECT_EQ(bitmapText({25}), "26");
    // These bits are within the set but past the last logical port, so they are passed over and
    // leave the text empty.
    EXPECT_EQ(bitmapText({26, 40, 95}), "");  // beyond the switch's 26 logical ports
    EXPECT_EQ(bitmapText({0, 2}, "x"), "x1,3");
    // The result has 15 characters and fills 16 bytes with its terminator, so ",15" finds no room.
    EXPECT_EQ(bitmapText({0, 2, 4, 6, 8, 10, 12, 14, 16}, "", 16), "1,3,5,7,9,11,13");
    // "1,3-13" has six characters and would need a seventh byte for the terminator. The whole run
    // is dropped, because a shortened one would name other ports.
    EXPECT_EQ(bitmapText({0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "", 6), "1");  // not "1,3-1"
}

// ---- Counters ----

class CountersTest : public AgentTest {
   protected:
    JsonPtr statistics(int port)
    {
        return call("swxGetDetailedPortStatistics", R"({"port":)" + std::to_string(port) + "}");
    }
    // The group belongs to the answer and is valid as long as that is. It is null if the answer
    // has no such group.
    const cJSON* group(const cJSON* answer, const char* name)
    {
        return cJSON_GetObjectItem(resultOf(answer), name);
    }
    // The answer's text as the agent printed it: a parsed copy would hold
    // the counters as doubles, exact only up to 2^53.
    std::string statisticsText(int port)
    {
        genericCommandHandler(parseJsonString(
            (R"({"jsonrpc":"2.0","id":"1","method":"swxGetDetailedPortStatistics","params":{"deviceId":"d","port":)" +
             std::to_string(port) + "}}")
                .c_str()));
        std::vector<std::string> texts = drainReplies();
        // Exactly one reply must be waiting. This check does not stop the helper, so the return
        // below covers an empty list.
        EXPECT_EQ(texts.size(), 1u);
        return texts.empty() ? "" : texts[0];
    }
};

// Port 10 has nothing plugged in, so its counters are the base values alone.
TEST_F(CountersTest, ValuesPast32BitsPrintExactlyAndSumsTakeTheirMembers)
{
    const uint64_t big = 4294967296ull;  // 2^32
    sim::updateModel([&](sim::State& s) {
        auto& c = s.ports[9].counters;
        // The values differ in size so that a sum shows which of them went into it, and several
        // lie past 32 bits, where a narrower counter would be cut.
        c["rxPackets"] = big + 1;
        c["txUnicast"] = big + 11;
        c["txNonUnicast"] = 7;
        c["rxCrcErrors"] = 1;
        c["rxUndersize"] = 20;
        c["rxOversize"] = 300;
        c["rxFragments"] = 4000;
        c["rxJabbers"] = big * 1000;
        c["rx1024to1518"] = 18446744073709551615ull;  // 2^64 - 1
    });
    JsonPtr answer = statistics(10);
    ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
    EXPECT_EQ(memberNames(resultOf(answer.get())),
              (std::vector<std::string>{"deviceId", "port", "receiveTotal", "transmitTotal",
                                        "receiveErrorCounters", "receiveSizeCounters"}));
    EXPECT_EQ(
        printed(group(answer.get(), "receiveTotal")),
        R"({"rxPackets":4294967297,"rxPause":0,"rxOctets":0,"rxUnicast":0,"rxMulticast":0,"rxBroadcast":0})");
    // txPackets is the unicast count plus the non-unicast count, which the reply does not show by
    // itself: 4294967307 + 7 = 4294967314.
    EXPECT_EQ(
        printed(group(answer.get(), "transmitTotal")),
        R"({"txOctets":0,"txUnicast":4294967307,"txPackets":4294967314,"txMulticast":0,"txBroadcast":0,)"
        R"("txPause":0})");
    // rxDrops is made of CRC errors, undersize, fragments and jabbers: 1 + 20 + 4000 +
    // 4294967296000 = 4294967300021. The 300 oversize packets are not part of it.
    EXPECT_EQ(printed(group(answer.get(), "receiveErrorCounters")),
              R"({"rxCrc":1,"rxUndersize":20,"rxOversize":300,"rxFragments":4000,"rxJabber":4294967296000,)"
              R"("rxDrops":4294967300021})");
    // Checked in the agent's own text, because a double would round 2^64 - 1 up to 2^64.
    EXPECT_NE(
        statisticsText(10).find(R"("receiveSizeCounters":{"rx64":0,"rx65":0,"rx128":0,"rx256":0,"rx512":0,)"
                                R"("rx1024":18446744073709551615}})"),
        std::string::npos);
}

TEST_F(CountersTest, SumsWrapAtSixtyFourBits)
{
    sim::updateModel([](sim::State& s) {
        // Adding 2 to 2^64 - 1 wraps to 1, which is what txPackets must show, while txUnicast
        // itself still prints in full.
        s.ports[9].counters["txUnicast"] = 18446744073709551615ull;  // 2^64 - 1
        s.ports[9].counters["txNonUnicast"] = 2;
    });
    const std::string tx = statisticsText(10);
    EXPECT_NE(tx.find(R"("txUnicast":18446744073709551615,"txPackets":1,)"), std::string::npos) << tx;
}

TEST_F(CountersTest, DefaultUplinkCountersArePastThirtyTwoBits)
{
    JsonPtr answer = statistics(17);
    const cJSON* rx = group(answer.get(), "receiveTotal");
    ASSERT_NE(rx, nullptr) << printed(answer.get());
    // A double is exact enough for this comparison with 2^32. The counters' actual values are left
    // open.
    EXPECT_GT(cJSON_GetObjectItem(rx, "rxPackets")->valuedouble, 4294967296.0);
    EXPECT_GT(cJSON_GetObjectItem(rx, "rxOctets")->valuedouble, 4294967296.0);
}

TEST_F(CountersTest, PortMustBeAFrontPortAndDeviceIdAString)
{
    // 0 and 19 lie just outside the front ports 1 to 18. A number sent as text is not converted,
    // and a missing port is refused in the same way.
    for (const char* params : {R"({"port":0})", R"({"port":19})", R"({"port":-1})", R"({"port":"3"})", "{}"})
        EXPECT_EQ(errorCode(call("swxGetDetailedPortStatistics", params).get()), -32602) << params;
    // The request is written out in full because its deviceId is a number. Port 3 is valid, so the
    // refusal comes from the deviceId.
    std::vector<JsonPtr> answers = dispatch(
        R"({"jsonrpc":"2.0","id":"1","method":"swxGetDetailedPortStatistics","params":{"deviceId":7,"port":3}})");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(errorCode(answers[0].get()), -32602);
    // version is not looked at.
    EXPECT_EQ(errorCode(call("swxGetDetailedPortStatistics", R"({"port":18,"version":4})").get()), 0);
}

// A failed counter read is a parameter error, not the platform's code.
TEST_F(CountersTest, AnyFailedReadIsAParameterError)
{
    // There is one fault point for each counter the agent reads, 23 for the 24 counters in the
    // reply. rxDrops needs no read of its own, and txPackets is computed too but needs the
    // non-unicast count.
    for (const char* function : {"sal_mib_etherStatsPkts_get",
                                 "sal_mib_dot3InPauseFrames_get",
                                 "user_mibtbls.ops[1]",
                                 "user_mibtbls.ops[3]",
                                 "user_mibtbls.ops[17]",
                                 "user_mibtbls.ops[19]",
                                 "user_mibtbls.ops[9]",
                                 "user_mibtbls.ops[11]",
                                 "user_mibtbls.ops[13]",
                                 "user_mibtbls.ops[21]",
                                 "user_mibtbls.ops[23]",
                                 "sal_mib_dot3OutPauseFrames_get",
                                 "sal_mib_dot3StatsFCSErrors_get",
                                 "sal_mib_etherStatsUnderSizePkts_get",
                                 "sal_mib_etherStatsOverSizePkts_get",
                                 "sal_mib_etherStatsFragments_get",
                                 "sal_mib_etherStatsJabbers_get",
                                 "sal_mib_etherStatsPkts64Octets_get",
                                 "sal_mib_etherStatsPkts65to127Octets_get",
                                 "sal_mib_etherStatsPkts128to255Octets_get",
                                 "sal_mib_etherStatsPkts256to511Octets_get",
                                 "sal_mib_etherStatsPkts512to1023Octets_get",
                                 "sal_mib_etherStatsPkts1024to1518Octets_get"}) {
        // Port 3 is valid, so the refusal can only come from the fault, whose own code 30 must not
        // appear.
        setFault(function, 30);
        EXPECT_EQ(errorCode(statistics(3).get()), -32602) << function;
        clearFaults();
    }
}
