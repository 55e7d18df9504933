// swxGetStatus and the status thread's turns against the simulated switch.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "app/lldp.h"
#include "app/status.h"
#include "platform/platform.h"
#include "sim/sim.h"
#include "tests/unit/harness.h"

namespace {

constexpr int64_t kPinned = 1704462310;  // Jan 05 2024 13:45:10 UTC

// Fixture that puts the switch into a known state before a test runs: a pinned clock, a service
// heard from 0 seconds ago and an empty journal. A test then changes the simulated model or sets a
// fault, and either asks for swxGetStatus through status() or drives the status thread by hand,
// turn by turn, and reads what it queued.
class StatusTest : public AgentTest {
   protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        pinClockAndRestart(kPinned);
        sim::setLastContactAgo(0);
        // Cleared last, so that the journal a test reads starts after the setup steps above.
        clearJournal();
    }

    JsonPtr status() { return call("swxGetStatus"); }
    // Finds a port by its "port" member, not by its place in the array, because a port can be left
    // out of portsStatus. The result points into the answer, so the caller has to keep the
    // answer's JsonPtr alive while using it; nullptr means no entry has that number.
    static const cJSON* port(const cJSON* answer, int number)
    {
        const cJSON* ports = getJsonObjectForKey(resultOf(answer), "portsStatus");
        for (int i = 0; i < getJsonArraySize(ports); ++i) {
            const cJSON* p = getJsonArrayItem(ports, i);
            if (getJsonIntValueForKey(p, "port") == number) return p;
        }
        return nullptr;
    }
    void setFrequency(uint32_t seconds)
    {
        sim::updateModel([seconds](sim::State& s) { s.cloudFrequency = seconds; });
    }
    // Turns of the status thread until it builds (returns 0) or ends; the
    // sleeps it asked for.
    std::vector<int> turnsUntilBuilt(StatusThreadState* state, int limit = 10)
    {
        std::vector<int> sleeps;
        for (int i = 0; i < limit; ++i) {
            int s = statusThreadTurn(state);
            sleeps.push_back(s);
            // The value that ends the loop is kept too, so a normal run ends in 0 and a negative
            // last value would show that the thread ended. The limit stops the loop when nothing
            // is ever built.
            if (s <= 0) break;
        }
        return sleeps;
    }
    std::vector<JsonPtr> notifications()
    {
        // Draining empties the queue, so a second call returns just what was queued since the
        // first. The parsed objects keep the queue's order.
        std::vector<JsonPtr> out;
        for (const std::string& t : drainQueue(1))
            out.emplace_back(parseJsonString(t.c_str()));
        return out;
    }
};

TEST_F(StatusTest, ReplyAndNotificationObjectsHaveTheirMembersInOrder)
{
    JsonPtr answer = status();
    ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
    // The reply names the device but has no mibChecksum. The notification object checked below is
    // the reverse: its deviceId goes one level up, in params beside the updates array.
    EXPECT_EQ(memberNames(resultOf(answer.get())),
              (std::vector<std::string>{"deviceId", "dateTime", "systemUptime", "budgetUtilization",
                                        "powerConsumption", "temperature", "portsStatus"}));
    EXPECT_STREQ(text(resultOf(answer.get()), "deviceId"), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(getJsonArraySize(getJsonObjectForKey(resultOf(answer.get()), "portsStatus")), 18);
    EXPECT_EQ(memberNames(port(answer.get(), 1)),
              (std::vector<std::string>{"port", "name", "linkSpeed", "duplex", "powerConsumption", "vlan",
                                        "aggregationGroup", "bytesSent", "errorsSent", "bytesReceived",
                                        "errorsReceived"}));

    JsonPtr object(createJsonObject());
    ASSERT_EQ(buildStatusObject(object.get(), StatusUse::Notification), 0);
    EXPECT_EQ(memberNames(object.get()),
              (std::vector<std::string>{"dateTime", "systemUptime", "mibChecksum", "budgetUtilization",
                                        "powerConsumption", "temperature", "portsStatus"}));
}

TEST_F(StatusTest, CommonParameterCheck)
{
    // -32602 is the JSON-RPC code for invalid params.
    JsonPtr answer = call("swxGetStatus", R"({"deviceId":"x","version":1})");
    EXPECT_EQ(errorCode(answer.get()), -32602);
}

// One port state and the two words expected for it. In speed and duplex, 0 and 1 stand for 10 and
// 100 Mb/s and for full and half; the auto flags say whether the configured value or the
// negotiation with the peer decides.
struct LinkCase {
    const char* what;
    bool enabled, connected;
    uint32_t speedAuto, speed, duplexAuto, duplex;
    bool peerFull;
    const char* linkSpeed;
    const char* duplexWord;
};

TEST_F(StatusTest, LinkSpeedAndDuplexOfEachPortState)
{
    // The rows also fix which setting wins. Without a link both words are NOT CONNECTED, whatever
    // is configured. A disabled port still reports its configured duplex, even though a peer is
    // connected. In the last row duplex is 0 (full) but duplexAuto is 1, so the half-duplex peer
    // makes it HALF.
    const LinkCase cases[] = {
        {"link down", true, false, 1, 4, 1, 0, true, "NOT CONNECTED", "NOT CONNECTED"},
        {"disabled, full configured", false, true, 1, 4, 0, 0, true, "DISABLED", "FULL"},
        {"disabled, half configured", false, true, 0, 1, 0, 1, true, "DISABLED", "HALF"},
        {"10 Mb/s half", true, true, 0, 0, 0, 1, true, "10Mbps", "HALF"},
        {"100 Mb/s full", true, true, 0, 1, 0, 0, true, "100Mbps", "FULL"},
        {"1 Gb/s, negotiated half", true, true, 1, 4, 1, 0, false, "1Gbps", "HALF"},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.what);
        sim::updateModel([&c](sim::State& s) {
            // The model counts ports from 0 and the reply from 1: ports[2] is the port looked up
            // as number 3 below.
            sim::Port& p = s.ports[2];
            // Caps what the peer offers, which is where the 1Gbps of the negotiated row comes
            // from.
            p.peer.maxSpeed = SPEED_1G;
            p.enabled = c.enabled;
            p.peer.connected = c.connected;
            p.peer.fullDuplex = c.peerFull;
            p.speedAuto = c.speedAuto;
            p.speed = c.speed;
            p.duplexAuto = c.duplexAuto;
            p.duplex = c.duplex;
        });
        JsonPtr answer = status();
        ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
        EXPECT_STREQ(text(port(answer.get(), 3), "linkSpeed"), c.linkSpeed);
        EXPECT_STREQ(text(port(answer.get(), 3), "duplex"), c.duplexWord);
    }
}

// A forced "auto" speed code with link: the reply knows it, the thread does
// not and reports the one error.
TEST_F(StatusTest, SpeedCodeFourIsAutoInTheReplyAndAnErrorInTheThread)
{
    sim::updateModel([](sim::State& s) {
        // A peer that claims the "auto" code as its speed.
        s.ports[2].peer.connected = true;
        s.ports[2].peer.maxSpeed = SPEED_AUTO;
        s.ports[2].speedAuto = 0;
        s.ports[2].speed = SPEED_AUTO;
    });
    JsonPtr answer = status();
    ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
    EXPECT_STREQ(text(port(answer.get(), 3), "linkSpeed"), "AUTO");

    setFrequency(1);
    StatusThreadState state;
    // The final 0 comes back even though this build fails, so it does not prove that a
    // notification went out. That is why the queue is checked separately below.
    EXPECT_EQ(turnsUntilBuilt(&state), (std::vector<int>{1, 0}));
    std::vector<std::string> errors = drainReplies();
    ASSERT_EQ(errors.size(), 1u);
    // The error answers no request, so it must not carry an id.
    EXPECT_EQ(errors[0].find("\"id\""), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("\"code\":-32602"), std::string::npos) << errors[0];
    EXPECT_TRUE(drainQueue(1).empty());
}

TEST_F(StatusTest, PoePowerOnlyOnTheFirstSixteenPorts)
{
    JsonPtr answer = status();
    ASSERT_EQ(errorCode(answer.get()), 0);
    // Summed to prove that the comparison below saw real readings; if the ports all drew 0, it
    // would pass without testing the scaling.
    double total = 0;
    for (uint8_t lport = 0; lport < 16; ++lport) {
        uint16_t v, c, t, power;
        ASSERT_EQ(sal_poe_port_measurements_query_get(lport, &v, &c, &t, &power), 0);
        total += power;
        // The platform call counts in tenths and the reply in whole units: a reading of 154 must
        // appear as 15.4. Logical port 0 is port number 1, hence the + 1.
        EXPECT_DOUBLE_EQ(
            cJSON_GetNumberValue(getJsonObjectForKey(port(answer.get(), lport + 1), "powerConsumption")),
            power / 10.0);
    }
    EXPECT_GT(total, 0) << "the default switch feeds some devices";
    for (int number : {17, 18})
        EXPECT_EQ(cJSON_GetNumberValue(getJsonObjectForKey(port(answer.get(), number), "powerConsumption")),
                  0);
    for (const std::string& line : journalLines())
        if (line.find("sal_poe_port_measurements_query_get") != std::string::npos) {
            // Logical port 16 is port number 17, the first one without PoE. Its 0 must come
            // without asking the platform. The direct calls above stop at 15, so they cannot trip
            // this check.
            EXPECT_EQ(line.find("\"port\":16"), std::string::npos) << line;
        }
}

TEST_F(StatusTest, PortWhoseErrorCounterFailsIsLeftOutButAByteCounterFailsTheRequest)
{
    // The fault hits the counter on each port, so the list ends up empty while the request itself
    // still succeeds.
    setFault("sal_mib_dot3StatsFCSErrors_get", 5);
    JsonPtr answer = status();
    ASSERT_EQ(errorCode(answer.get()), 0);
    EXPECT_EQ(getJsonArraySize(getJsonObjectForKey(resultOf(answer.get()), "portsStatus")), 0);

    // Without this the first fault would stay active and the second request would run under both.
    clearFaults();
    setFault("sal_mib_ifInOctets_get", 7);
    // The platform's own code, 7, becomes the error code of the reply.
    EXPECT_EQ(errorCode(status().get()), 7);
}

TEST_F(StatusTest, UtcOffsetWithMinutesNegativeAndZero)
{
    // Offsets are in minutes: -330 is -(5 * 60 + 30), so -05:30, and 345 is 5 * 60 + 45, so
    // +05:45. Zero takes a plus sign.
    const std::pair<int32_t, const char*> cases[] = {{-330, "-05:30"}, {0, "+00:00"}, {345, "+05:45"}};
    for (const auto& [minutes, suffix] : cases) {
        sim::updateModel([minutes](sim::State& s) { s.tzOffset = minutes; });
        JsonPtr answer = status();
        std::string dateTime = text(resultOf(answer.get()), "dateTime");
        // 19 characters of date and time plus 6 of offset. This has to be an ASSERT, because
        // substr(19) below throws on a string shorter than 19.
        ASSERT_EQ(dateTime.size(), 25u) << dateTime;
        EXPECT_EQ(dateTime[10], 'T');
        EXPECT_EQ(dateTime.substr(19), suffix);
    }
}

TEST_F(StatusTest, TemperatureKeepsItsFractionAndSign)
{
    // Passing through an integer would turn these into 41 and -3.
    const std::pair<double, double> cases[] = {{41.5, 41.5}, {-3.5, -3.5}};
    for (const auto& [board, reported] : cases) {
        sim::updateModel([board](sim::State& s) {
            s.temperature = board;
            for (sim::Port& p : s.ports)
                p.poe.enabled = false;  // no PoE load to warm the board
        });
        JsonPtr answer = status();
        EXPECT_DOUBLE_EQ(cJSON_GetNumberValue(getJsonObjectForKey(resultOf(answer.get()), "temperature")),
                         reported);
    }
}

TEST_F(StatusTest, BudgetOfZeroReportsZeroPercent)
{
    sim::updateModel([](sim::State& s) { s.poeBudget = 0; });
    JsonPtr answer = status();
    ASSERT_EQ(errorCode(answer.get()), 0);
    // The member is a string, so it is compared as text.
    EXPECT_STREQ(text(resultOf(answer.get()), "budgetUtilization"), "0");
}

// Works out the expected digest with OpenSSL directly, as a check independent of the code under
// test.
std::string md5Hex(const std::string& text)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < n; ++i) {
        // The padding matters: byte 0x0a must give "0a", or the text would come out shorter than
        // 32 digits. The buffer holds two digits and the terminator.
        std::snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

TEST_F(StatusTest, ChecksumIsTheDigestOfTheTableAndFollowsANeighbourChange)
{
    char first[64], again[64], changed[64];
    ASSERT_EQ(neighbourTableChecksum(first), 0);
    JsonPtr table(createJsonArray());
    vdGenLldpMibJson(table.get());
    char* formatted = printJsonFormatted(table.get());
    // The digest covers the key text "mib": followed by the formatted table, so a change in the
    // printer's spacing or line breaks changes the checksum as well.
    EXPECT_EQ(first, md5Hex(std::string("\"mib\":") + formatted));
    freeJsonText(formatted);

    // An unchanged table must give the same digest again; otherwise the checksum would signal
    // changes that never happened.
    ASSERT_EQ(neighbourTableChecksum(again), 0);
    EXPECT_STREQ(first, again);
    sim::updateModel([](sim::State& s) {
        for (sim::Port& p : s.ports)
            if (!p.lldp.empty()) {
                // Renames one neighbour on the first port that has any: the smallest change must
                // already show.
                p.lldp[0].sysName += "-renamed";
                break;
            }
    });
    ASSERT_EQ(neighbourTableChecksum(changed), 0);
    EXPECT_STRNE(first, changed);
}

struct PeriodCase {
    uint32_t frequency;
    std::vector<int> sleeps;  // until the object is built (0)
};

TEST_F(StatusTest, ThreadSleepsInStepsOfAtMostThreeSecondsTowardsItsPeriod)
{
    // The sleeps add up to the period: 7 seconds are slept as 3 + 3 + 1, and the turn after that
    // builds and returns 0.
    const PeriodCase cases[] = {{1, {1, 0}}, {2, {2, 0}}, {3, {3, 0}}, {6, {3, 3, 0}}, {7, {3, 3, 1, 0}}};
    for (const PeriodCase& c : cases) {
        SCOPED_TRACE(c.frequency);
        setFrequency(c.frequency);
        // A new state for each case, so no part of an earlier period is counted.
        StatusThreadState state;
        EXPECT_EQ(turnsUntilBuilt(&state), c.sleeps);
        std::vector<JsonPtr> sent = notifications();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(memberNames(sent[0].get()), (std::vector<std::string>{"jsonrpc", "method", "params"}));
        EXPECT_STREQ(text(sent[0].get(), "method"), "dsLogStatusUpdates");
        const cJSON* params = getJsonObjectForKey(sent[0].get(), "params");
        EXPECT_EQ(memberNames(params), (std::vector<std::string>{"deviceId", "updates"}));
        EXPECT_EQ(getJsonArraySize(getJsonObjectForKey(params, "updates")), 1);
        pendingClear(&state.pending);
    }
}

TEST_F(StatusTest, FrequencyZeroBuildsNothingAndAStartedCountRestarts)
{
    setFrequency(6);
    StatusThreadState state;
    EXPECT_EQ(statusThreadTurn(&state), 3);
    setFrequency(0);
    // With frequency 0 the thread keeps sleeping 3 seconds and never returns 0, so the limit of 4
    // ends the loop.
    EXPECT_EQ(turnsUntilBuilt(&state, 4), (std::vector<int>{3, 3, 3, 3}));
    setFrequency(6);
    // Two full sleeps show that the count began again. Had the 3 seconds from the first turn been
    // kept, the result would be 3, 0.
    EXPECT_EQ(turnsUntilBuilt(&state), (std::vector<int>{3, 3, 0}));
    EXPECT_EQ(notifications().size(), 1u);
}

TEST_F(StatusTest, SilentServiceKeepsTheNewestTenThenSendsThemOldestFirst)
{
    setFrequency(1);
    StatusThreadState state;
    sim::setLastContactAgo(25);
    // Twelve objects go into a store of ten, so 1 and 2 are dropped and 3 to 12 remain. The
    // thirteenth, built below once the service is heard again, pushes out 3.
    for (int i = 0; i < 12; ++i) {
        // The uptime tells the objects apart.
        sim::updateModel([](sim::State& s) { s.clockPinned += 1; });
        turnsUntilBuilt(&state);
    }
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(state.pending.count, 10);
    sim::setLastContactAgo(0);
    sim::updateModel([](sim::State& s) { s.clockPinned += 1; });
    turnsUntilBuilt(&state);
    std::vector<JsonPtr> sent = notifications();
    ASSERT_EQ(sent.size(), 1u);
    const cJSON* updates = getJsonObjectForKey(getJsonObjectForKey(sent[0].get(), "params"), "updates");
    ASSERT_EQ(getJsonArraySize(updates), 10);
    // Objects 4 to 13 of 13: uptimes 4 s to 13 s after the pinned boot.
    EXPECT_STREQ(text(getJsonArrayItem(updates, 0), "systemUptime"), "0 days 00:00:04");
    EXPECT_STREQ(text(getJsonArrayItem(updates, 9), "systemUptime"), "0 days 00:00:13");
    // Sending hands over the whole store, so the same objects are not reported twice.
    EXPECT_EQ(state.pending.count, 0);
}

// A passing fault: one error object and a line when the reports stop, none
// while the call keeps failing, a line when a report succeeds again, and
// a new error object for a new fault after that.
TEST_F(StatusTest, APassingPlatformFaultCostsOneErrorObjectAndTheReportsGoOn)
{
    // Each function fails with a different code, so the error object and the log line can be tied
    // to the call that failed.
    const std::pair<const char*, int> cases[] = {{"sal_sys_tarq_config_get", 4},
                                                 {"sal_board_temperature_get", 9},
                                                 {"sal_tarq_LastActive_timediff_get", 3}};
    for (const auto& [function, code] : cases) {
        SCOPED_TRACE(function);
        setFrequency(1);
        // Shared by both fault rounds on purpose: the second round expects a new error object,
        // which shows that a successful report resets what the thread remembers of the first
        // fault.
        StatusThreadState state;
        // Hides the errorCode() helper for the rest of the loop body.
        const std::string errorCode = "\"code\":" + std::to_string(code);
        for (int fault = 0; fault < 2; ++fault) {
            // Starts before the fault is set, so that the capture holds both the stop line and the
            // resume line. Googletest allows one stdout capture at a time, so it must be collected
            // before the next round.
            testing::internal::CaptureStdout();
            setFault(function, code);
            // Enough turns at a period of one second for the call to fail repeatedly. No turn may
            // return a negative value, which would end the thread.
            for (int turn = 0; turn < 8; ++turn)
                EXPECT_GE(statusThreadTurn(&state), 0);
            std::vector<std::string> errors = drainReplies();
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find(errorCode), std::string::npos) << errors[0];
            EXPECT_EQ(errors[0].find("\"id\""), std::string::npos) << errors[0];
            EXPECT_TRUE(drainQueue(1).empty());

            clearFaults();
            // Just the last value is checked, since the fault may have left the thread at any
            // point of its period.
            EXPECT_EQ(turnsUntilBuilt(&state).back(), 0);
            EXPECT_EQ(notifications().size(), 1u);
            // Recovery is announced in the log, not by another object to the service.
            EXPECT_TRUE(drainReplies().empty());
            const std::string log = testing::internal::GetCapturedStdout();
            EXPECT_NE(log.find("Status updates stopped: a platform call failed (" + std::to_string(code) +
                               "); trying again."),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("Status updates resumed."), std::string::npos) << log;
        }
        pendingClear(&state.pending);
    }
}

}  // namespace
