// Time zone, daylight saving and the clock.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/handlers.h"
#include "app/param_errors.h"
#include "app/replies.h"
#include "app/rpc_errors.h"
#include "app/time_text.h"
#include "platform/device.h"
#include "platform/platform.h"
#include "platform/records.h"

void dxGetTimeSettingsHandler(cJSON* request)
{
    if (!checkCommonParams(request)) return;

    char currentTime[TIME_TEXT_SIZE];
    unsigned char timeRecord[SYS_TIME_SIZE];
    if (int ret = buildLocalTimeText(currentTime, timeRecord); ret != 0) return sendError(request, ret);

    char timeZone[TIME_ZONE_TEXT_SIZE];
    formatTimeZone(recGet<int32_t>(timeRecord, systime::TZ_OFFSET), timeZone);
    char daylightSavings[10];
    std::snprintf(daylightSavings, sizeof daylightSavings, "%s",
                  recGet<uint32_t>(timeRecord, systime::DLS_FLAG) != 0 ? "enabled" : "disabled");

    cJSON* result;
    JsonPtr reply = beginReply(request, &result);
    addJsonObjectStringItem(result, "timeZone", timeZone);
    addJsonObjectStringItem(result, "currentTime", currentTime);
    addJsonObjectStringItem(result, "daylightSavings", daylightSavings);
    sendReply(std::move(reply));
}

// Offset in minutes of a "%d:%d" time-zone text; false when it has not both
// numbers or the offset does not fit the record's 32-bit field.
static bool parseTimeZoneOffset(const char* text, int32_t* offsetMinutes)
{
    int hours = 0, minutes = 0;
    if (!text || std::sscanf(text, "%d:%d", &hours, &minutes) != 2) return false;
    // West of UTC the minutes count westward too: -5:30 is -330.
    long long offset = hours >= 0 ? hours * 60LL + minutes : hours * 60LL - minutes;
    if (offset < INT_MIN || offset > INT_MAX) return false;
    *offsetMinutes = static_cast<int32_t>(offset);
    return true;
}

// The first time-zone table entry with this offset, or 0. The table's length
// is asked again for each entry, as the platform may change it.
static uint32_t timeZoneIndex(int32_t offsetMinutes)
{
    for (int i = 0; i < sal_sys_tzEntryNum_ret(); ++i) {
        if (tz_info[i].offsetMinutes == offsetMinutes) return static_cast<uint32_t>(i);
    }
    return 0;
}

// The clock value for a local time read as UTC: back by the zone's offset;
// back the hour daylight saving adds when the moment falls in it and the
// request enables it; and, when the request switches daylight saving on or
// off, that hour once more in the direction of the switch (the service sends
// the time as the switch showed it under the setting it is leaving, and
// relies on this arithmetic).
static time_t clockFromLocalTime(time_t asUtc, int32_t offsetMinutes, bool inDaylightSaving, bool enabled,
                                 bool flagChanged)
{
    time_t when = asUtc;
    if (offsetMinutes != 0) when -= static_cast<time_t>(offsetMinutes) * 60;
    if (inDaylightSaving && enabled) when -= 3600;
    if (flagChanged && inDaylightSaving) when += enabled ? 3600 : -3600;
    return when;
}

// Broken-down form of a "%d-%d-%dT%d:%d:%d" local time; false when the text
// has fewer than six numbers or a year no broken-down time can hold.
static bool parseCurrentTime(const char* text, struct tm* when)
{
    int year, month, day, hours, minutes, seconds;
    if (std::sscanf(text, "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hours, &minutes, &seconds) != 6)
        return false;
    if (year < INT_MIN + 1900 || month == INT_MIN) return false;
    std::memset(when, 0, sizeof *when);
    when->tm_year = year - 1900;
    when->tm_mon = month - 1;
    when->tm_mday = day;
    when->tm_hour = hours;
    when->tm_min = minutes;
    when->tm_sec = seconds;
    return true;
}

// Sets the clock from a local time given at the (unchanged) zone of the new
// record; 0, or -32602 for a time that cannot be read.
static int setClockFromLocalTime(const char* currentTime, unsigned char (&newRecord)[SYS_TIME_SIZE],
                                 bool enabled, bool flagChanged)
{
    struct tm when;
    if (!parseCurrentTime(currentTime, &when))
        return paramError("currentTime: not a local time YYYY-MM-DDTHH:MM:SS");
    uint32_t inDaylightSaving = 0;
    sal_sys_isDLS_check(newRecord, when, &inDaylightSaving);  // only its answer counts
    // The agent has no local zone of its own: the broken-down time is read as UTC.
    errno = 0;
    time_t asUtc = timegm(&when);
    if (asUtc == static_cast<time_t>(-1) && errno == EOVERFLOW)
        return paramError("currentTime: outside the clock's range");
    // The zone is already in force; the clock's own result is not part of the answer.
    setSystemClock(clockFromLocalTime(asUtc, recGet<int32_t>(newRecord, systime::TZ_OFFSET),
                                      inDaylightSaving != 0, enabled, flagChanged));
    return 0;
}

void dxSetTimeSettingsHandler(cJSON* request)
{
    const cJSON* params = checkCommonParams(request);
    if (!params) return;
    const char* timeZone = getJsonStringValueForKey(params, "timeZone");
    const char* daylightSavings = getJsonStringValueForKey(params, "daylightSavings");
    // Left out, currentTime keeps the clock; a number there must not do the same.
    const char* currentTime = nullptr;
    if (!getJsonTextForKey(params, "currentTime", &currentTime))
        return sendError(request, paramError("currentTime: not a text"));
    if (!timeZone || !*timeZone)
        return sendError(request, paramError("timeZone: missing, empty or not a text"));
    if (!daylightSavings) return sendError(request, paramError("daylightSavings: missing or not a text"));
    bool enable = std::strcmp(daylightSavings, "enabled") == 0;
    if (!enable && std::strcmp(daylightSavings, "disabled") != 0)
        return sendError(request, paramError("daylightSavings: not \"enabled\" or \"disabled\""));
    int32_t offset;
    if (!parseTimeZoneOffset(timeZone, &offset))
        return sendError(request, paramError("timeZone: not an offset H:MM such as \"+5:30\""));

    unsigned char oldRecord[SYS_TIME_SIZE] = {};
    unsigned char newRecord[SYS_TIME_SIZE] = {};
    int ret = sal_sys_time_get(oldRecord);
    if (ret == 0) ret = sal_sys_time_get(newRecord);
    if (ret != 0) return sendError(request, ret);

    bool zoneChanged = offset != recGet<int32_t>(oldRecord, systime::TZ_OFFSET);
    recSet<int32_t>(newRecord, systime::TZ_OFFSET, offset);
    recSet<uint32_t>(newRecord, systime::TZ_INDEX, timeZoneIndex(offset));
    if (enable) recSet<uint16_t>(newRecord, systime::DLS_SHIFT, 60);
    recSet<uint32_t>(newRecord, systime::DLS_FLAG, enable ? 1 : 0);

    ret = sal_sys_dls_convert(newRecord);
    if (ret == 0) ret = sal_sys_time_set(newRecord);
    // A local time sent with a new zone is ignored: the clock keeps running
    // and only the zone moves.
    bool flagChanged =
        recGet<uint32_t>(newRecord, systime::DLS_FLAG) != recGet<uint32_t>(oldRecord, systime::DLS_FLAG);
    if (ret == 0 && currentTime && !zoneChanged)
        ret = setClockFromLocalTime(currentTime, newRecord, enable, flagChanged);
    if (ret != 0) return sendError(request, ret);

    sendDeviceIdReply(request);
}
