// Event notifications: every 3 seconds the system log is copied to a working
// file, and the lines after the last handled one become events.
#include "app/events.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/agent_state.h"
#include "app/replies.h"
#include "linux/platform_api.h"
#include "linux/thread.h"
#include "platform/device.h"
#include "platform/platform.h"
#include "sdk/queue_manager.h"

namespace {

constexpr const char* SYSTEM_LOG = "/var/log/ram.log";
constexpr const char* WORKING_COPY = "/var/log/flash.log.tarq";
constexpr const char* LAST_LOG = "/tmp/last_log";
constexpr unsigned CYCLE_SECONDS = 3;
// "Jan 05 2024 13:45:10"
constexpr size_t DATE_FIELD_LENGTH = 20;
constexpr size_t DATE_TIME_SIZE = 20;

bool isDigits(const char* text, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// "Mon DD YYYY HH:MM:SS" -> "YYYY-MM-DDTHH:MM:SS". A date field of any other
// form is reported as it stands: the service sees what the log said rather
// than a date made up from the wrong characters.
void formatDateTime(const char* field, char (&out)[DATE_TIME_SIZE], std::string* asIs)
{
    const size_t length = std::strlen(field);
    const bool standard = length == DATE_FIELD_LENGTH && field[3] == ' ' && field[6] == ' ' &&
                          field[11] == ' ' && isDigits(field + 4, 2) && isDigits(field + 7, 4) &&
                          isDigits(field + 12, 2) && field[14] == ':' && isDigits(field + 15, 2) &&
                          field[17] == ':' && isDigits(field + 18, 2);
    if (!standard) {
        *asIs = field;
        out[0] = '\0';
        return;
    }
    // An unknown month (-1) gives month "00".
    const int month = month2int(field) + 1;  // 0..12
    std::memcpy(out, field + 7, 4);
    out[4] = '-';
    out[5] = static_cast<char>('0' + month / 10);
    out[6] = static_cast<char>('0' + month % 10);
    out[7] = '-';
    std::memcpy(out + 8, field + 4, 2);
    out[10] = 'T';
    std::memcpy(out + 11, field + 12, 8);
    out[19] = '\0';
}

// The severity name of a severity text, or the text itself when it is not a
// severity number 0..7 (the platform names only those).
const char* severityName(const char* text)
{
    const size_t length = std::strlen(text);
    if (length == 0 || length > 9 || !isDigits(text, length)) return text;
    const uint32_t severity = sys_util_str2ul_ret(text);
    return severity < 8 ? text_severity[severity] : text;
}

// Whether the log bytes data[0..n) read as text[0..n). A NUL in the log
// reads as a space, as in the event parsed from the line and in the text
// remembered for a restart: a command argument cannot carry a NUL, so the
// firmware keeps that text.
bool readsAs(const char* data, const char* text, size_t n)
{
    if (!std::memchr(data, '\0', n)) return std::memcmp(data, text, n) == 0;
    for (size_t i = 0; i < n; ++i)
        if ((data[i] == '\0' ? ' ' : data[i]) != text[i]) return false;
    return true;
}

// Whether the complete line that ends one byte before p ends with the text
// last[0..n).
bool lineEndsWith(const char* data, size_t p, const char* last, size_t n)
{
    return p >= n + 1 && data[p - 1] == '\n' && readsAs(data + p - n - 1, last, n);
}

// Where the line after the last handled one starts, searching backwards from
// from for a line that ends with the text last[0..n); 0 when there is none.
size_t resumePosition(const char* data, size_t from, const char* last, size_t n)
{
    size_t p = from;
    for (;;) {
        if (p < n + 1) return 0;
        if (lineEndsWith(data, p, last, n)) return p;
        --p;
        while (p > 0 && data[p - 1] != '\n')
            --p;
    }
}

// Hashes the bytes before end backwards, 8 at a time, and hands step(i, hash)
// the hash of the last TAIL_FIRST_STEP << i bytes, while step returns true
// and the data is that long. The hashes are only ever compared within one
// run, so the byte order of the words does not matter.
template <typename Step>
void hashBackwards(const char* data, size_t end, Step step)
{
    uint64_t hash = 0;
    size_t length = 0;
    size_t next = TAIL_FIRST_STEP;
    for (size_t i = 0; i < TAIL_STEPS && next <= end; ++i, next *= 2) {
        for (; length < next; length += sizeof(uint64_t)) {
            uint64_t word;
            std::memcpy(&word, data + end - length - sizeof word, sizeof word);
            hash = (hash ^ word) * 0x9e3779b97f4a7c15ull;
            hash ^= hash >> 32;
        }
        if (!step(i, hash)) return;
    }
}

void recordTail(EventThreadState* state, const char* data, size_t end)
{
    state->tailBytesLength = std::min(end, sizeof state->tailBytes);
    std::memcpy(state->tailBytes, data + end - state->tailBytesLength, state->tailBytesLength);
    state->tailSteps = 0;
    hashBackwards(data, end, [state](size_t i, uint64_t hash) {
        state->tailHash[i] = hash;
        state->tailSteps = i + 1;
        return true;
    });
    state->handledEnd = end;
}

// Whether the bytes before end could be the recorded tail: they end with as
// much of its last bytes as they hold, and every recorded hash that the data
// is long enough for matches.
bool tailConsistent(const EventThreadState* state, const char* data, size_t end)
{
    const size_t compared = std::min(end, state->tailBytesLength);
    if (std::memcmp(data + end - compared, state->tailBytes + state->tailBytesLength - compared, compared) !=
        0)
        return false;
    bool consistent = true;
    hashBackwards(data, end, [state, &consistent](size_t i, uint64_t hash) {
        if (i >= state->tailSteps) return false;
        consistent = hash == state->tailHash[i];
        return consistent;
    });
    return consistent;
}

// Where the lines after the last handled one start in a log that may have
// been rotated, or 0. Rotation keeps the newest lines, so the handled line
// is still followed by the lines after it and preceded by what came before
// it, up to where rotation cut: the newest line with its text whose
// preceding bytes agree with the recorded tail. A newer line of the same
// text follows other lines and disagrees. When no line agrees, the handled
// line was rotated away and every line left is new. Without a recorded tail
// (after a restart) the newest line with the text is taken.
size_t resumeAfterRotation(const EventThreadState* state, const char* data, size_t size)
{
    const char* last = state->lastLine;
    const size_t n = state->lastLength;
    for (size_t p = resumePosition(data, size, last, n); p != 0;) {
        size_t lineStart = p - 1;
        while (lineStart > 0 && data[lineStart - 1] != '\n')
            --lineStart;
        // A log that holds this one line and nothing else was emptied and
        // given the same text anew: a rotation that kept the handled line
        // keeps the newer line whose writing caused it too. After a restart
        // nothing is recorded to tell them apart, and the line is taken.
        const bool aloneInLog = lineStart == 0 && p == size && state->tailBytesLength != 0;
        if (!aloneInLog && tailConsistent(state, data, p)) return p;
        p = resumePosition(data, lineStart, last, n);
    }
    return 0;
}

void recordHandled(EventThreadState* state, const char* line, size_t length)
{
    // A long line is remembered by its end: the search matches lines that end
    // with the remembered text, so the line is still found again, and the
    // firmware keeps the same text for the next start.
    const size_t kept = std::min(length, sizeof state->lastLine - 1);
    std::memcpy(state->lastLine, line + length - kept, kept);
    std::replace(state->lastLine, state->lastLine + kept, '\0', ' ');
    state->lastLine[kept] = '\0';
    state->lastLength = kept;
    // The line is one argument of its own; no shell ever reads it.
    const char* argv[] = {"handler", "-o", state->lastLine, nullptr};
    runFirmwareCommand(argv, false);
}

void forgetHandledLine(EventThreadState* state)
{
    state->lastLine[0] = '\0';
    state->lastLength = 0;
    state->tailBytesLength = 0;
    state->tailSteps = 0;
    state->handledEnd = 0;
    state->resume = false;
}

cJSON* buildNotification(PendingList* pending)
{
    cJSON* notification = initJsonRpcObject();
    addJsonObjectStringItem(notification, "method", "dsEventNotifications");
    cJSON* params = createJsonObject();
    addJsonObjectStringItem(params, "deviceId", macAddress);
    cJSON* events = createJsonArray();
    pendingMoveTo(pending, events);
    addJsonObject(params, "events", events);
    addJsonObject(notification, "params", params);
    return notification;
}

// Reports the complete lines of data from start on. 0, or the activity
// query's code.
int reportLines(EventThreadState* state, const char* data, size_t size, size_t pos)
{
    size_t handledEnd = pos;
    while (pos < size) {
        const char* newline = static_cast<const char*>(std::memchr(data + pos, '\n', size - pos));
        if (!newline) break;  // an incomplete last line is read again once it ends
        const size_t length = static_cast<size_t>(newline - (data + pos));
        const char* line = data + pos;
        pos += length + 1;
        // An empty line is no event and no resume point, and the lines after
        // it are as new as any.
        if (length == 0) continue;
        recordHandled(state, line, length);
        handledEnd = pos;
        cJSON* event = parseEventLine(line, length, &state->counter);
        if (!event) continue;
        pendingAdd(&state->pending, event);
        uint32_t silent = 0;
        // The pending event goes out with the first notification after the
        // query works again; the next pass goes on after this line.
        if (const int ret = sal_tarq_LastActive_timediff_get(&silent)) {
            recordTail(state, data, handledEnd);
            return ret;
        }
        reportSucceeded(&state->reports);
        if (silent > SILENCE_SECONDS) continue;
        writeJsonEvent(buildNotification(&state->pending));
        noteNotificationSent();
    }
    if (handledEnd > 0) recordTail(state, data, handledEnd);
    return 0;
}

}  // namespace

int month2int(const char* text)
{
    if (!text) return -1;
    switch (text[0]) {
        case 'A':
            return text[1] == 'p' ? 3 : 7;
        case 'D':
            return 11;
        case 'F':
            return 1;
        case 'J':
            if (text[1] == 'a') return 0;
            return text[1] != '\0' && text[2] == 'n' ? 5 : 6;
        case 'M':
            return text[1] != '\0' && text[2] == 'r' ? 2 : 4;
        case 'N':
            return 10;
        case 'O':
            return 9;
        case 'S':
            return 8;
        default:
            return -1;
    }
}

cJSON* parseEventLine(const char* line, size_t length, uint32_t* counter)
{
    char buffer[LINE_BUFFER_SIZE];
    // Fields come first; a longer line loses the end of its message.
    const size_t kept = std::min(length, sizeof buffer - 1);
    std::memcpy(buffer, line, kept);
    buffer[kept] = '\0';
    std::replace(buffer, buffer + kept, '\0', ' ');

    char* severity = buffer;
    char* date = std::strchr(severity, ';');
    if (!date) return nullptr;
    *date++ = '\0';
    char* tag = std::strchr(date, ';');
    if (!tag) return nullptr;
    *tag++ = '\0';
    char* colon = std::strchr(tag, ':');
    if (!colon) return nullptr;
    *colon = '\0';
    if (std::strcmp(tag, "dont remove") == 0) return nullptr;
    const char* message = colon + 1;

    char dateTime[DATE_TIME_SIZE];
    std::string dateAsIs;
    formatDateTime(date, dateTime, &dateAsIs);

    // "%FACILITY-SEVERITY-MNEMONIC" carries the line's own severity and names
    // what happened.
    std::string taggedMessage;
    if (tag[0] == '%') {
        char* tagSeverity = std::strchr(tag + 1, '-');
        if (tagSeverity) {
            *tagSeverity++ = '\0';
            char* mnemonic = std::strchr(tagSeverity, '-');
            if (mnemonic) *mnemonic++ = '\0';
            if (*tagSeverity) severity = tagSeverity;
            if (mnemonic && *mnemonic) {
                taggedMessage = std::string(mnemonic) + ":" + message;
                message = taggedMessage.c_str();
            }
        }
    }

    cJSON* event = createJsonObject();
    addJsonObjectIntItem(event, "id", static_cast<int32_t>(++*counter));
    addJsonObjectStringItem(event, "dateTime", dateAsIs.empty() ? dateTime : dateAsIs.c_str());
    addJsonObjectStringItem(event, "level", severityName(severity));
    addJsonObjectStringItem(event, "message", message);
    return event;
}

void eventThreadStart(EventThreadState* state)
{
    FILE* f = std::fopen(devicePath(LAST_LOG).c_str(), "r");
    if (!f) return;
    struct stat st {};
    if (fstat(fileno(f), &st) == 0) {
        // The first line, read by its bytes: a NUL in it reads as a space,
        // as in the log (readsAs), instead of ending it early.
        size_t n = std::fread(state->lastLine, 1, sizeof state->lastLine - 1, f);
        if (const void* newline = std::memchr(state->lastLine, '\n', n))
            n = static_cast<size_t>(static_cast<const char*>(newline) - state->lastLine);
        std::replace(state->lastLine, state->lastLine + n, '\0', ' ');
        // The line is kept without its newline, as it stands in the log; a
        // newline the firmware may have added would match no line at all.
        state->lastLine[n] = '\0';
        state->lastLength = n;
        state->resume = true;
    }
    std::fclose(f);
}

int eventThreadPass(EventThreadState* state)
{
    const char* copy[] = {"cp", SYSTEM_LOG, WORKING_COPY, nullptr};
    if (runFirmwareCommand(copy, false) != 0) return 0;
    const int fd = open(devicePath(WORKING_COPY).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_mtime == state->lastModified || st.st_size <= 0) {
        // An emptied log no longer holds the handled line: every line
        // written from now on is new, even one of the same text.
        if (st.st_size == 0) forgetHandledLine(state);
        close(fd);
        return 0;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        close(fd);
        return 0;
    }
    const char* data = static_cast<const char*>(mapping);

    size_t start;
    if (state->lastLength == 0) {
        start = 0;  // nothing handled yet: the whole log is new
    } else if (!state->resume && st.st_size >= state->lastSize && state->handledEnd <= size &&
               lineEndsWith(data, state->handledEnd, state->lastLine, state->lastLength) &&
               tailConsistent(state, data, state->handledEnd)) {
        // The log only grew: the last handled line ends where it ended, even
        // when the same text stands later in the log again.
        start = state->handledEnd;
    } else {
        start = resumeAfterRotation(state, data, size);
    }

    const int ret = reportLines(state, data, size, start);
    state->lastSize = st.st_size;
    state->lastModified = st.st_mtime;
    state->resume = false;
    munmap(mapping, size);
    close(fd);
    if (ret != 0) reportFailed(&state->reports, ret);
    return ret;
}

void* dsEventNotificationsHandler(void*)
{
    setThreadName("tarq-events");
    EventThreadState state;
    noteThreadRun(state.reports.name, ThreadRun::Running);
    eventThreadStart(&state);
    for (;;) {
        eventThreadPass(&state);
        osSleep(CYCLE_SECONDS);
    }
    return nullptr;
}
