// The simulated site: which configurations of the switch cut it off its
// cloud, and what a cut-off does to connecting and to an open connection.
#include <functional>
#include <string>

#include "linux/socket.h"
#include "tests/unit/sim_fixture.h"

namespace {

struct SiteCase {
    const char* name;
    std::function<void(sim::State&)> change;
    const char* reason;  // "" when the cloud stays reachable
};

void PrintTo(const SiteCase& c, std::ostream* os)
{
    *os << c.name;
}

class SiteTest : public SimTest, public ::testing::WithParamInterface<SiteCase> {};

constexpr int kUplink = 16;  // logical index of port 17

TEST_P(SiteTest, TellsWhyTheCloudCannotBeReached)
{
    EXPECT_EQ(sim::siteCutOffReason(sim::snapshot()), "") << "the default switch fits its site";
    sim::updateModel(GetParam().change);
    EXPECT_EQ(sim::siteCutOffReason(sim::snapshot()), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SiteTest,
    ::testing::Values(
        SiteCase{"an address anywhere in a site that names no network",
                 [](sim::State& s) { s.ip = 0x0A000005; }, ""},
        SiteCase{"address outside the network",
                 [](sim::State& s) {
                     s.site.network = 0xC0A80000;
                     s.site.mask = 0xFFFFFF00;
                     s.ip = 0x0A000005;
                 },
                 "the address 10.0.0.5/255.255.255.0 is not in the site's network 192.168.0.0/255.255.255.0"},
        SiteCase{"another gateway",
                 [](sim::State& s) {
                     s.site.router = 0xC0A80001;
                     s.gateway = 0xC0A800FE;
                 },
                 "the gateway 192.168.0.254 is not the site's router 192.168.0.1"},
        SiteCase{"DHCP without a server",
                 [](sim::State& s) {
                     s.dhcp = true;
                     s.site.dhcpServer = false;
                 },
                 "DHCP is on and no DHCP server answers on the site"},
        SiteCase{"DHCP with a server, whatever the static address",
                 [](sim::State& s) {
                     s.dhcp = true;
                     s.ip = 0x0A000005;
                 },
                 ""},
        SiteCase{"another management VLAN", [](sim::State& s) { s.mgmtVlan = 20; },
                 "the management VLAN 20 is not VLAN 1, in which the uplink's partner carries it"},
        SiteCase{"the uplink out of the management VLAN", [](sim::State& s) { s.ports[kUplink].pvid = 30; },
                 "the uplink port 17 does not carry the management VLAN 1 untagged, as its partner sends it"},
        SiteCase{"a tagging partner and an access uplink", [](sim::State& s) { s.site.tagged = true; },
                 "the uplink port 17 does not carry the management VLAN 1 tagged, as its partner sends it"},
        SiteCase{"a tagging partner and a trunk uplink",
                 [](sim::State& s) {
                     s.site.tagged = true;
                     s.ports[kUplink].mode = MODE_TRUNK;
                     s.ports[kUplink].trunkAllowed = {1};
                 },
                 ""},
        SiteCase{
            "the uplink in a group",
            [](sim::State& s) {
                s.groups[2] = {ROLE_STATIC, {1u << kUplink, 0, 0}};
            },
            "the uplink port 17 is in link-aggregation group 3, which its partner is not configured for"},
        SiteCase{"the uplink disabled", [](sim::State& s) { s.ports[kUplink].enabled = false; },
                 "the uplink port 17 is disabled"},
        SiteCase{"the uplink forced to a speed",
                 [](sim::State& s) {
                     s.ports[kUplink].speedAuto = 0;
                     s.ports[kUplink].speed = SPEED_100M;
                 },
                 "the uplink port 17 is forced to 100Mbps; its partner only negotiates"},
        SiteCase{"a scripted outage", [](sim::State& s) { s.site.outage = "the provider's line is down"; },
                 "the site cannot reach the cloud: the provider's line is down"}));

TEST_F(SimTest, ACutOffRefusesConnectsWithTheReasonAndDropsTheOpenOne)
{
    const int server = listenSocket("127.0.0.1", 0);
    ASSERT_GE(server, 0);
    const int port = socketLocalPort(server);
    const int open = connectSocket("127.0.0.1", port);
    ASSERT_GE(open, 0);
    const int accepted = acceptSocket(server);
    ASSERT_GE(accepted, 0);

    ASSERT_EQ(sal_port_enable_set(kUplink, 0), 0);  // as a request would
    char byte;
    EXPECT_EQ(readSocket(open, &byte, 1), 0) << "the open connection ends";
    EXPECT_EQ(connectSocket("127.0.0.1", port), -1);
    EXPECT_STREQ(lastConnectFailure(), "the uplink port 17 is disabled");

    ASSERT_EQ(sal_port_enable_set(kUplink, 1), 0);
    const int again = connectSocket("127.0.0.1", port);
    EXPECT_GE(again, 0);
    for (int fd : {open, accepted, again, server})
        closeSocket(fd);
}

}  // namespace
