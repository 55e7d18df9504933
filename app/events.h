// Event notifications: new lines of the switch's system log reach the
// service as dsEventNotifications.
#pragma once
#include <cJSON.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "app/pending_list.h"
#include "app/replies.h"

// Line buffers: a line is parsed from its first LINE_BUFFER_SIZE - 1 bytes
// and remembered by its last LINE_BUFFER_SIZE - 1 bytes (see eventThreadPass).
inline constexpr size_t LINE_BUFFER_SIZE = 1024;

// Month 0..11 from the first letters of an English month abbreviation; -1
// when the first letter starts no month. Looks at no more letters than it
// needs, and never past the end of text.
int month2int(const char* text);

// One log line (without its newline) as an event object, the counter
// incremented for it; null for a line that reports nothing (missing fields,
// the tag "dont remove").
cJSON* parseEventLine(const char* line, size_t length, uint32_t* counter);

// Fingerprints of the log up to the end of the last handled line: its last
// 64 bytes, and hashes of its last 64, 128, ... 64 KiB bytes. They tell
// whether the log only grew since, and after a rotation they tell the copy of
// the last handled line that rotation kept from later lines of the same text.
inline constexpr size_t TAIL_STEPS = 11;
inline constexpr size_t TAIL_FIRST_STEP = 64;

struct EventThreadState {
    char lastLine[LINE_BUFFER_SIZE] = {};  // the last handled line (or its end)
    size_t lastLength = 0;
    char tailBytes[TAIL_FIRST_STEP] = {};
    size_t tailBytesLength = 0;
    uint64_t tailHash[TAIL_STEPS] = {};
    size_t tailSteps = 0;   // how many of tailHash hold: none after a restart
    size_t handledEnd = 0;  // where the last handled line ended in the last pass
    bool resume = false;    // the first pass resumes after the line of /tmp/last_log
    off_t lastSize = 0;
    time_t lastModified = 0;
    uint32_t counter = 0;
    PendingList pending;
    ThreadReports reports{"Event notifications"};
};

// Reads the last handled line of an earlier run from /tmp/last_log.
void eventThreadStart(EventThreadState* state);
// One cycle: copy the log, report its new lines. 0, or the activity query's
// code when it failed: the pass ends after the line it failed on (its event
// stays pending), and the first failure of a run queues the error object
// (reportFailed); the thread goes on with the next pass.
int eventThreadPass(EventThreadState* state);

// Routine of the event thread (argument unused).
void* dsEventNotificationsHandler(void* arg);
