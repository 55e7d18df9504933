// What a rollback restores: each area captured, changed by a set request that
// can cut the switch off, then restored through the platform's calls, reads
// back as it was before.
#include <string>
#include <vector>

#include "app/config_areas.h"
#include "app/param_errors.h"
#include "sim/sim.h"
#include "tests/unit/harness.h"

namespace {

// Runs one round trip per configuration area: prepare the switch, capture the area, change it with
// a set request, restore the capture and capture again. The two captures are compared as printed
// JSON, so any difference in content or order fails. A row supplies the area's capture and restore
// functions with the request that disturbs it, and the shared test body does the rest.
struct AreaCase {
    const char* name;
    bool isObject;  // the management record; the others are lists
    int (*capture)(cJSON*);
    int (*restore)(const cJSON*);
    const char* method;
    const char* params;
};

void PrintTo(const AreaCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConfigAreaTest : public AgentTest, public ::testing::WithParamInterface<AreaCase> {
   protected:
    // Returns a value, so it can use only EXPECT here: a fatal ASSERT needs a function returning
    // void.
    std::string captured()
    {
        const AreaCase& c = GetParam();
        // The root must have the kind the capture function fills, since the caller creates it.
        JsonPtr tree(c.isObject ? createJsonObject() : createJsonArray());
        EXPECT_EQ(c.capture(tree.get()), 0);
        return printed(tree.get());
    }
};

TEST_P(ConfigAreaTest, RestoresWhatTheRequestChanged)
{
    const AreaCase& c = GetParam();
    // Something to lose first: a trunk in VLAN 20 and a static group.
    ASSERT_EQ(
        errorCode(
            call(
                "swxSetVlanSettings",
                R"({"settings":[{"id":20,"delete":"NO","name":"twenty","portMembers":[{"number":4,"included":"TRUNK"}]}]})")
                .get()),
        0);
    ASSERT_EQ(errorCode(call("swxSetLinkAggregationSettings",
                             R"({"settings":[{"number":5,"groupId":"2"},{"number":6,"groupId":"2"}]})")
                            .get()),
              0);
    // Taken after the setup above, so VLAN 20 and group 2 are part of what must come back.
    const std::string before = captured();
    // Parsed back from the text, so the restore works from what survives printing, not from the
    // captured tree itself.
    JsonPtr saved(parseJsonString(before.c_str()));
    ASSERT_EQ(errorCode(call(c.method, c.params).get()), 0);
    // Without this, a request that changed nothing would let a restore that does nothing pass.
    ASSERT_NE(captured(), before) << "the request changes the area";
    // Drops the calls of the setup and the request, which would otherwise satisfy the last check.
    clearJournal();
    EXPECT_EQ(c.restore(saved.get()), 0) << takeParamError();
    EXPECT_EQ(captured(), before);
    EXPECT_FALSE(journalCalls().empty());
}

// The requests build on the setup: VLAN 20 becomes the management VLAN in one row and is deleted
// in another, and port 5 leaves group 2.
INSTANTIATE_TEST_SUITE_P(
    Areas, ConfigAreaTest,
    ::testing::Values(
        AreaCase{
            "management vlan and address", true, captureManagement, restoreManagement, "swxSetSystemSettings",
            R"({"deviceIpAddress":"10.9.8.7","deviceSubnetMask":"255.0.0.0","deviceDefaultGateway":"10.0.0.1","managementVlan":20,"dhcpEnabled":"YES"})"},
        AreaCase{
            "vlans created, ports moved, a vlan deleted", false, captureVlans, restoreVlans,
            "swxSetVlanSettings",
            R"({"settings":[{"id":30,"delete":"NO","name":"thirty","portMembers":[{"number":17,"included":"ACCESS"},{"number":4,"included":"CUSTOM"}]},{"id":20,"delete":"YES"},{"id":1,"delete":"NO","name":"default","portMembers":[{"number":18,"included":"NONE"}]}]})"},
        AreaCase{"the uplink in a group, a group taken apart", false, captureGroups, restoreGroups,
                 "swxSetLinkAggregationSettings",
                 R"({"settings":[{"number":17,"groupId":"1"},{"number":5,"groupId":"NORMAL"}]})"},
        AreaCase{
            "the uplink disabled and renamed", false, capturePorts, restorePorts, "swxSetCurrentPortSettings",
            R"({"settings":[{"number":17,"name":"gone","linkSpeed":"DISABLED","duplex":"AUTO"},{"number":3,"name":"x","linkSpeed":"10Mbps","duplex":"HALF"}]})"}));

}  // namespace
