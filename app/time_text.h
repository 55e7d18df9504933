// The switch's local time as the service sees it: the platform's date-and-time
// text with 'T' between date and time and the UTC offset appended
// ("2024-03-01T12:00:00+05:30"). Shared by the time settings and the status
// report so both always agree.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// The offset suffix fits in the platform's current-time text buffer
// (TIME_TEXT_SIZE) for every offset, however absurd.
// Index of the date/time separator and of the offset suffix in that text.
inline constexpr size_t TIME_TEXT_SEPARATOR = 10;
inline constexpr size_t TIME_TEXT_OFFSET = 19;
// Enough for "%c%u:%02u" of any 32-bit offset.
inline constexpr size_t TIME_ZONE_TEXT_SIZE = 16;

// Writes the offset as a time-zone text "%c%u:%02u" (-330 -> "-5:30",
// 0 -> "+0:00").
void formatTimeZone(int32_t offsetMinutes, char (&out)[TIME_ZONE_TEXT_SIZE]);

// Writes the offset suffix "%c%02u:%02u" (-330 -> "-05:30") at the offset
// index of a current-time text.
void appendUtcOffset(int32_t offsetMinutes, char (&text)[TIME_TEXT_SIZE]);

// Reads the current time text and the platform time record (into the
// caller's record, for callers that need more of it) and builds the local
// time text with its offset. Returns 0 or the failing call's code.
int buildLocalTimeText(char (&text)[TIME_TEXT_SIZE], unsigned char (&timeRecord)[SYS_TIME_SIZE]);
