// swxGetLinkAggregationSettings and swxSetLinkAggregationSettings against the
// simulated switch.
#include <algorithm>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "tests/unit/harness.h"

namespace {

// The calls that change groups, journaled as "name(group)".
const std::vector<std::string> kGroupWrites = {"sal_trunk_group_del", "sal_lacp_activeMode_set",
                                               "sal_trunk_staticMember_set"};

// The group id is pasted in unescaped, so it must not contain quotes or backslashes.
std::string move(int port, const std::string& groupId)
{
    return R"({"number":)" + std::to_string(port) + R"(,"groupId":")" + groupId + "\"}";
}

// Requests go in through set() or setOk(). Their effect is then checked from two sides:
// groupWrites() shows which switch calls were made and in what order, and groupIds() shows the
// resulting membership as a client sees it.
class LinkAggregationTest : public AgentTest {
   protected:
    // An empty list still sends "settings":[], which is a valid request and differs from leaving
    // the array out.
    JsonPtr set(const std::vector<std::string>& items)
    {
        std::string list;
        for (const std::string& i : items)
            list += (list.empty() ? "" : ",") + i;
        return call("swxSetLinkAggregationSettings", R"({"settings":[)" + list + "]}");
    }
    // Returns void because ASSERT_EQ needs it. A failed assertion leaves only this helper, and the
    // calling test runs on.
    void setOk(const std::vector<std::string>& items)
    {
        JsonPtr answer = set(items);
        ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
    }

    // Group writes since clearJournal(), each with the group index it took.
    std::vector<std::string> groupWrites()
    {
        // Indexes in the journal start at 0 while group ids start at 1, so a write to group "3"
        // appears with (2).
        std::vector<std::string> out;
        for (const std::string& line : journalLines()) {
            JsonPtr obj(parseJsonString(line.c_str()));
            const char* name = getJsonStringValueForKey(obj.get(), "call");
            if (!name || std::find(kGroupWrites.begin(), kGroupWrites.end(), name) == kGroupWrites.end())
                continue;
            out.push_back(std::string(name) + "(" +
                          std::to_string(getJsonIntValueForKey(obj.get(), "group")) + ")");
        }
        return out;
    }

    // groupId of every front port as the get request reports it.
    std::vector<std::string> groupIds()
    {
        JsonPtr answer = call("swxGetLinkAggregationSettings");
        std::vector<std::string> ids;
        const cJSON* entry;
        int number = 0;
        // A missing settings array makes the loop run zero times, and the empty list then fails
        // the caller's comparison.
        cJSON_ArrayForEach(entry, cJSON_GetObjectItem(resultOf(answer.get()), "settings"))
        {
            // Ports must be listed as 1, 2, 3 and so on without gaps, since callers compare ids by
            // position.
            EXPECT_EQ(cJSON_GetObjectItem(entry, "number")->valueint, ++number);
            ids.push_back(cJSON_GetObjectItem(entry, "groupId")->valuestring);
        }
        return ids;
    }
    // Builds the full expected list from the exceptions alone. Port numbers start at 1, so {3,
    // "1"} sets ids[2], and a port outside 1 to kFrontPorts would index past the vector.
    static std::vector<std::string> allNormalBut(std::vector<std::pair<int, std::string>> ports)
    {
        std::vector<std::string> ids(sim::kFrontPorts, "NORMAL");
        for (const auto& [port, group] : ports)
            ids[port - 1] = group;
        return ids;
    }
};

}  // namespace

TEST_F(LinkAggregationTest, PortsInNoGroupReadNormal)
{
    EXPECT_EQ(groupIds(), allNormalBut({}));
}

TEST_F(LinkAggregationTest, MovingAPortRebuildsBothGroups)
{
    setOk({move(3, "1"), move(4, "1")});
    EXPECT_EQ(groupIds(), allNormalBut({{3, "1"}, {4, "1"}}));
    clearJournal();
    // Only port 3 is named, so port 4 has to keep its group. Group 1 is taken down and set again
    // with port 4 left in it, and only then is group 2 created with port 3.
    setOk({move(3, "2")});
    EXPECT_EQ(groupWrites(),
              (std::vector<std::string>{"sal_trunk_group_del(0)", "sal_trunk_staticMember_set(0)",
                                        "sal_trunk_staticMember_set(1)"}))
        << "group 2 did not exist, so there was nothing to take down";
    EXPECT_EQ(groupIds(), allNormalBut({{3, "2"}, {4, "1"}}));
    EXPECT_EQ(sim::snapshot().groups[1].role, ROLE_STATIC);
}

TEST_F(LinkAggregationTest, UnchangedGroupsAreRebuiltWithoutBeingTakenDown)
{
    setOk({move(5, "3"), move(6, "3")});
    // The role is changed directly in the model because groups made by the set request are static.
    // The rebuild must then use the LACP call and not turn the group static.
    sim::updateModel([](sim::State& s) { s.groups[2].role = ROLE_LACP; });
    // Neither request changes membership: the first is empty, and the second repeats port 5's
    // group and names port 9, which is in no group already.
    for (const std::vector<std::string>& items :
         {std::vector<std::string>{}, {move(5, "3"), move(9, "NORMAL")}}) {
        clearJournal();
        setOk(items);
        EXPECT_EQ(groupWrites(), std::vector<std::string>{"sal_lacp_activeMode_set(2)"}) << "kept its kind";
    }
    EXPECT_EQ(groupIds(), allNormalBut({{5, "3"}, {6, "3"}}));
}

TEST_F(LinkAggregationTest, NineMembersAreRefusedAndEightAccepted)
{
    std::vector<std::string> eight;
    for (int port = 1; port <= 8; ++port)
        eight.push_back(move(port, "4"));
    std::vector<std::string> nine = eight;
    nine.push_back(move(9, "4"));

    clearJournal();
    // The limit is checked before any write, so a request that is too large leaves the switch as
    // it was and not with eight of its nine ports added.
    EXPECT_EQ(errorCode(set(nine).get()), 386);
    EXPECT_EQ(groupWrites(), std::vector<std::string>{});
    EXPECT_EQ(groupIds(), allNormalBut({}));

    setOk(eight);
    EXPECT_EQ(sim::snapshot().groups[3].role, ROLE_STATIC);
    clearJournal();
    // Members already in the group count toward the limit as well: 8 present plus 1 requested
    // makes 9, though the request itself holds a single item.
    EXPECT_EQ(errorCode(set({move(9, "4")}).get()), 386) << "eight already there";
    EXPECT_EQ(groupWrites(), std::vector<std::string>{});
}

// Every bad item after good ones: refused before anything changes.
TEST_F(LinkAggregationTest, BadItemsChangeNothing)
{
    // Port 1 starts in a group so that the good item moving it to NORMAL would leave a visible
    // trace if it were applied before the bad item was found.
    setOk({move(1, "1")});
    // The ids fail for being out of range, having no digits, or spelling NORMAL in lower case. Two
    // items lack a string groupId, and the last four name ports that do not exist.
    const std::vector<std::string> bad = {
        move(2, "0"),  move(2, "9"),      move(2, "abc"),    move(2, ""),
        move(2, "-1"), move(2, "normal"), R"({"number":2})", R"({"number":2,"groupId":2})",
        move(0, "1"),  move(19, "1"),     move(-3, "1"),     move(100000, "1"),
    };
    for (const std::string& b : bad) {
        clearJournal();
        EXPECT_EQ(errorCode(set({move(1, "NORMAL"), move(3, "2"), b}).get()), -32602) << b;
        EXPECT_EQ(groupWrites(), std::vector<std::string>{}) << b;
    }
    EXPECT_EQ(groupIds(), allNormalBut({{1, "1"}}));
}

// Leading space and a plus sign are accepted and text after the digits is ignored, so "5 ports"
// means group 5. With no digits at all, as in "abc", the item is refused.
TEST_F(LinkAggregationTest, GroupIdIsReadFromItsLeadingDigits)
{
    setOk({move(2, " 5"), move(3, "+5"), move(4, "5 ports")});
    EXPECT_EQ(groupIds(), allNormalBut({{2, "5"}, {3, "5"}, {4, "5"}}));
}

TEST_F(LinkAggregationTest, SettingsArrayIsRequired)
{
    EXPECT_EQ(errorCode(call("swxSetLinkAggregationSettings", "{}").get()), -32602);
}

TEST_F(LinkAggregationTest, PlatformFailuresStopWithTheirCode)
{
    // The fault stays in force for both requests below. The set request reads current members
    // before it writes, so the failed read ends it with code 36 and no group is touched.
    setFault("sal_trunk_member_get", 36);
    EXPECT_EQ(errorCode(call("swxGetLinkAggregationSettings").get()), 36);
    clearJournal();
    EXPECT_EQ(errorCode(set({move(1, "1")}).get()), 36);
    EXPECT_EQ(groupWrites(), std::vector<std::string>{});
}
