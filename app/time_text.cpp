/*
 * Builds the service's time texts: the platform's current time is fetched first, then the time
 * record, whose zone offset is written over the text from a fixed index. Both offset formats share
 * one sign and magnitude split.
 */
#include "app/time_text.h"

#include <cstdio>
#include <cstring>

#include "platform/records.h"

// Sign and magnitude of an offset; the magnitude is taken unsigned so that
// even the most negative 32-bit value has one.
static char offsetSign(int32_t minutes)
{
    return minutes >= 0 ? '+' : '-';
}
static uint32_t offsetMagnitude(int32_t minutes)
{
    return minutes >= 0 ? static_cast<uint32_t>(minutes) : 0u - static_cast<uint32_t>(minutes);
}

void formatTimeZone(int32_t offsetMinutes, char (&out)[TIME_ZONE_TEXT_SIZE])
{
    uint32_t magnitude = offsetMagnitude(offsetMinutes);
    // The longest result, for -2147483648, is "-35791394:08", 13 bytes with its terminator.
    std::snprintf(out, sizeof out, "%c%u:%02u", offsetSign(offsetMinutes), magnitude / 60, magnitude % 60);
}

void appendUtcOffset(int32_t offsetMinutes, char (&text)[TIME_TEXT_SIZE])
{
    uint32_t magnitude = offsetMagnitude(offsetMinutes);
    std::snprintf(text + TIME_TEXT_OFFSET, sizeof text - TIME_TEXT_OFFSET, "%c%02u:%02u",
                  offsetSign(offsetMinutes), magnitude / 60, magnitude % 60);
}

int buildLocalTimeText(char (&text)[TIME_TEXT_SIZE], unsigned char (&timeRecord)[SYS_TIME_SIZE])
{
    std::memset(text, 0, sizeof text);
    int ret = sal_vondo_curtimestrT2_get(text);
    if (ret != 0) return ret;
    text[sizeof text - 1] = '\0';
    text[TIME_TEXT_SEPARATOR] = 'T';

    std::memset(timeRecord, 0, sizeof timeRecord);
    // On failure here text already holds a time without its offset, so callers must check the code
    // before using it.
    if ((ret = sal_sys_time_get(timeRecord)) != 0) return ret;
    appendUtcOffset(recGet<int32_t>(timeRecord, systime::TZ_OFFSET), text);
    return 0;
}
