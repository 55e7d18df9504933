// dxGetTimeSettings and dxSetTimeSettings against the simulated switch, and
// the shared local-time text.
#include <algorithm>
#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "app/time_text.h"
#include "sim/sim.h"
#include "tests/unit/harness.h"

namespace {

// Seconds since the epoch of a UTC date and time.
int64_t utc(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

class TimeSettingsTest : public AgentTest {
   protected:
    // Pins the simulated clock so that the switch's wall clock is exactly known.
    void SetUp() override
    {
        AgentTest::SetUp();
        sim::updateModel([](sim::State& s) {
            s.clockPinned = utc(2024, 2, 1, 8, 0, 0);
            s.clockOffset = 0;
        });
    }

    void setZone(int32_t offset, bool daylightSaving)
    {
        sim::updateModel([=](sim::State& s) {
            s.tzOffset = offset;
            s.dlsEnabled = daylightSaving;
        });
    }
};

}  // namespace

TEST(TimeText, FormatsTheZoneAndTheOffsetSuffix)
{
    struct {
        int32_t minutes;
        const char* zone;
        const char* suffix;
    } cases[] = {
        {-300, "-5:00", "-05:00"},
        {330, "+5:30", "+05:30"},
        {0, "+0:00", "+00:00"},
        {345, "+5:45", "+05:45"},
        {-330, "-5:30", "-05:30"},
        {-720, "-12:00", "-12:00"},
        {840, "+14:00", "+14:00"},
        {-59, "-0:59", "-00:59"},
        // Nonsense from the platform still stays inside the buffers.
        {INT32_MIN, "-35791394:08", "-35791394:08"},
    };
    for (const auto& c : cases) {
        char zone[TIME_ZONE_TEXT_SIZE];
        formatTimeZone(c.minutes, zone);
        EXPECT_STREQ(zone, c.zone) << c.minutes;
        char time[TIME_TEXT_SIZE] = "2024-03-01 12:00:00";
        appendUtcOffset(c.minutes, time);
        EXPECT_EQ(std::string(time), std::string("2024-03-01 12:00:00") + c.suffix) << c.minutes;
    }
}

TEST_F(TimeSettingsTest, GetReportsZoneLocalTimeAndDaylightSaving)
{
    struct {
        int32_t offset;
        bool daylightSaving;
        const char* zone;
        const char* localTime;  // 08:00 UTC at the offset; February has no daylight saving
    } cases[] = {
        {-300, false, "-5:00", "2024-02-01T03:00:00-05:00"},
        {330, true, "+5:30", "2024-02-01T13:30:00+05:30"},
        {0, false, "+0:00", "2024-02-01T08:00:00+00:00"},
        {345, false, "+5:45", "2024-02-01T13:45:00+05:45"},
    };
    for (const auto& c : cases) {
        setZone(c.offset, c.daylightSaving);
        JsonPtr answer = call("dxGetTimeSettings");
        const cJSON* result = resultOf(answer.get());
        ASSERT_NE(result, nullptr) << printed(answer.get());
        EXPECT_EQ(printed(result), std::string(R"({"deviceId":"AA:BB:CC:DD:EE:FF","timeZone":")") + c.zone +
                                       R"(","currentTime":")" + c.localTime + R"(","daylightSavings":")" +
                                       (c.daylightSaving ? "enabled" : "disabled") + R"("})");
    }
}

TEST_F(TimeSettingsTest, GetAnswersAFailedReadWithItsCode)
{
    for (const char* function : {"sal_vondo_curtimestrT2_get", "sal_sys_time_get"}) {
        clearFaults();
        setFault(function, 34);
        JsonPtr answer = call("dxGetTimeSettings");
        EXPECT_EQ(errorCode(answer.get()), 34) << function;
    }
}

TEST_F(TimeSettingsTest, SetStoresTheZoneThatGetReportsBack)
{
    struct {
        const char* sent;
        int32_t offset;
        const char* reported;
    } cases[] = {
        {"-5:30", -330, "-5:30"}, {"5:45", 345, "+5:45"},     {"+5:45", 345, "+5:45"},
        {"0:00", 0, "+0:00"},     {"-12:00", -720, "-12:00"}, {"+8:00", 480, "+8:00"},
    };
    for (const auto& c : cases) {
        JsonPtr answer = call("dxSetTimeSettings", std::string(R"({"timeZone":")") + c.sent +
                                                       R"(","daylightSavings":"disabled"})");
        ASSERT_EQ(errorCode(answer.get()), 0) << c.sent << " " << printed(answer.get());
        EXPECT_EQ(sim::snapshot().tzOffset, c.offset) << c.sent;
        JsonPtr got = call("dxGetTimeSettings");
        EXPECT_STREQ(text(resultOf(got.get()), "timeZone"), c.reported) << c.sent;
    }
}

TEST_F(TimeSettingsTest, SetPicksTheFirstTableEntryOfTheOffset)
{
    auto firstIndex = [](int32_t offset) {
        for (int i = 0; i < sal_sys_tzEntryNum_ret(); ++i)
            if (tz_info[i].offsetMinutes == offset) return static_cast<uint32_t>(i);
        return 0u;
    };
    ASSERT_NE(firstIndex(480), 0u);
    JsonPtr answer = call("dxSetTimeSettings", R"({"timeZone":"+8:00","daylightSavings":"disabled"})");
    ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
    EXPECT_EQ(sim::snapshot().tzIndex, firstIndex(480));
    // An offset that no zone has leaves index 0.
    answer = call("dxSetTimeSettings", R"({"timeZone":"+0:17","daylightSavings":"disabled"})");
    ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
    EXPECT_EQ(sim::snapshot().tzOffset, 17);
    EXPECT_EQ(sim::snapshot().tzIndex, 0u);
}

TEST_F(TimeSettingsTest, SetRefusesBadParametersBeforeChangingAnything)
{
    const char* cases[] = {
        R"({"timeZone":"5","daylightSavings":"disabled"})",
        R"({"timeZone":"","daylightSavings":"disabled"})",
        R"({"timeZone":"five:thirty","daylightSavings":"disabled"})",
        R"({"daylightSavings":"disabled"})",
        R"({"timeZone":"+1:00","daylightSavings":"ENABLED"})",
        R"({"timeZone":"+1:00","daylightSavings":true})",
        R"({"timeZone":"+1:00"})",
        R"({"timeZone":"99999999:00","daylightSavings":"disabled"})",  // no 32-bit offset
        R"({"version":2,"timeZone":"+1:00","daylightSavings":"disabled"})",
    };
    for (const char* params : cases) {
        clearJournal();
        JsonPtr answer = call("dxSetTimeSettings", params);
        EXPECT_EQ(errorCode(answer.get()), -32602) << params;
        std::vector<std::string> calls = journalCalls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "sal_sys_time_set"), 0) << params;
    }
    EXPECT_EQ(sim::snapshot().tzOffset, 0);
}

TEST_F(TimeSettingsTest, SetAppliesDaylightSavingThroughThePlatformInOrder)
{
    sim::updateModel([](sim::State& s) { s.dlsShift = 30; });
    JsonPtr answer = call("dxSetTimeSettings", R"({"timeZone":"+1:00","daylightSavings":"enabled"})");
    ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
    std::vector<std::string> calls = journalCalls();
    auto at = [&](const char* name) { return std::find(calls.begin(), calls.end(), name) - calls.begin(); };
    ASSERT_LT(at("sal_sys_time_set"), static_cast<long>(calls.size()));
    EXPECT_LT(at("sal_sys_dls_convert"), at("sal_sys_time_set"));
    sim::State s = sim::snapshot();
    EXPECT_TRUE(s.dlsEnabled);
    EXPECT_EQ(s.dlsShift, 60u);
    EXPECT_EQ(s.tzOffset, 60);

    // A refused record stops the request before anything is stored.
    setFault("sal_sys_dls_convert", 34);
    clearJournal();
    answer = call("dxSetTimeSettings", R"({"timeZone":"+2:00","daylightSavings":"disabled"})");
    EXPECT_EQ(errorCode(answer.get()), 34);
    calls = journalCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sal_sys_time_set"), 0);
    EXPECT_EQ(sim::snapshot().tzOffset, 60);
}

TEST_F(TimeSettingsTest, MalformedCurrentTimeIsNoticedAfterTheZoneIsApplied)
{
    setZone(60, false);
    JsonPtr answer =
        call("dxSetTimeSettings",
             R"({"timeZone":"+1:00","daylightSavings":"enabled","currentTime":"2024-07-01 12:00"})");
    EXPECT_EQ(errorCode(answer.get()), -32602);
    sim::State s = sim::snapshot();
    EXPECT_TRUE(s.dlsEnabled);
    EXPECT_EQ(s.clockOffset, 0);
}

TEST_F(TimeSettingsTest, CurrentTimeWithANewZoneLeavesTheClockAlone)
{
    setZone(0, false);
    JsonPtr answer =
        call("dxSetTimeSettings",
             R"({"timeZone":"+2:00","daylightSavings":"disabled","currentTime":"2030-01-01T00:00:00"})");
    ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
    sim::State s = sim::snapshot();
    EXPECT_EQ(s.tzOffset, 120);
    EXPECT_EQ(sim::wallNow(s), utc(2024, 2, 1, 8, 0, 0));
}

TEST_F(TimeSettingsTest, CurrentTimeSetsTheClockWithOffsetAndDaylightSaving)
{
    // Zone +1:00 unchanged throughout; 12:00 local in July is in daylight
    // saving time, in January it is not. Keeping daylight saving enabled takes
    // the summer hour off; enabling it in the same request cancels that hour;
    // disabling it in summer also sets the clock an hour earlier.
    struct {
        const char* name;
        bool wasEnabled;
        const char* request;
        const char* localTime;
        int64_t clock;
        const char* shown;  // what the switch then reports as its local time
    } cases[] = {
        {"winter, disabled", false, "disabled", "2024-01-15T12:00:00", utc(2024, 1, 15, 11, 0, 0),
         "2024-01-15T12:00:00"},
        {"winter, enabled", true, "enabled", "2024-01-15T12:00:00", utc(2024, 1, 15, 11, 0, 0),
         "2024-01-15T12:00:00"},
        {"summer, stays enabled", true, "enabled", "2024-07-01T12:00:00", utc(2024, 7, 1, 10, 0, 0),
         "2024-07-01T12:00:00"},
        {"summer, enabled now", false, "enabled", "2024-07-01T12:00:00", utc(2024, 7, 1, 11, 0, 0),
         "2024-07-01T13:00:00"},
        {"summer, disabled now", true, "disabled", "2024-07-01T12:00:00", utc(2024, 7, 1, 10, 0, 0),
         "2024-07-01T11:00:00"},
        {"summer, stays disabled", false, "disabled", "2024-07-01T12:00:00", utc(2024, 7, 1, 11, 0, 0),
         "2024-07-01T12:00:00"},
    };
    for (const auto& c : cases) {
        setZone(60, c.wasEnabled);
        sim::updateModel([](sim::State& s) { s.clockOffset = 0; });
        JsonPtr answer =
            call("dxSetTimeSettings", std::string(R"({"timeZone":"+1:00","daylightSavings":")") + c.request +
                                          R"(","currentTime":")" + c.localTime + R"("})");
        ASSERT_EQ(errorCode(answer.get()), 0) << c.name << " " << printed(answer.get());
        EXPECT_EQ(sim::wallNow(sim::snapshot()), c.clock) << c.name;
        JsonPtr got = call("dxGetTimeSettings");
        EXPECT_EQ(std::string(text(resultOf(got.get()), "currentTime")), std::string(c.shown) + "+01:00")
            << c.name;
    }
}

TEST_F(TimeSettingsTest, ClockIsSetThroughTheSwitchOnlyAfterTheZone)
{
    setZone(-300, false);
    JsonPtr answer =
        call("dxSetTimeSettings",
             R"({"timeZone":"-5:00","daylightSavings":"disabled","currentTime":"2025-03-01T07:30:15"})");
    ASSERT_EQ(errorCode(answer.get()), 0) << printed(answer.get());
    std::vector<std::string> calls = journalCalls();
    auto at = [&](const char* name) { return std::find(calls.begin(), calls.end(), name) - calls.begin(); };
    ASSERT_LT(at("setSystemClock"), static_cast<long>(calls.size()));
    EXPECT_LT(at("sal_sys_time_set"), at("setSystemClock"));
    EXPECT_EQ(sim::wallNow(sim::snapshot()), utc(2025, 3, 1, 12, 30, 15));
}
