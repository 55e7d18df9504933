#include "linux/log.h"

#include <array>

#include <syslog.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Set by initLog before any other thread exists, only read afterwards.
LogLevel threshold = LogLevel::Frames;
bool toSyslog = false;

int syslogPriority(LogLevel level)
{
    switch (level) {
        case LogLevel::Frames:
            return LOG_DEBUG;
        case LogLevel::Info:
            return LOG_INFO;
        case LogLevel::Warn:
            return LOG_WARNING;
        case LogLevel::Error:
            return LOG_ERR;
    }
    // Reached only by a value outside the enumeration. With no default case, a compiler can warn
    // when a new level is not mapped.
    return LOG_ERR;
}

// The line without its trailing newline (syslog adds its own framing).
std::string formatted(const char* format, va_list args)
{
    va_list again;
    va_copy(again, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    std::string text;
    if (n < 0) {
        text = format;
    } else if (size_t(n) < sizeof small) {
        text.assign(small, size_t(n));
    } else {
        text.resize(size_t(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(size_t(n));
    }
    va_end(again);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (findLogControl(text) != std::string_view::npos) text = escapeLogText(text);
    return text;
}

// Stamp, text and newline on one stream under its lock, so that no other
// thread's output lands inside the line.
void writeStamped(FILE* out, std::string_view text)
{
    char stamp[kTimeStampSize];
    formatTimeStamp(stamp);
    flockfile(out);
    std::fputs(stamp, out);
    std::fputc(' ', out);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
    funlockfile(out);
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether one of the eight bytes may need an escape: below 0x20, DEL, or
// not ASCII (a C1 character's first byte among them).
constexpr bool mayHoldControl(uint64_t word)
{
    const uint64_t below = (word - 0x20 * kOnes) & ~word & kHighs;
    const uint64_t del = word ^ (0x7f * kOnes);
    return (below | ((del - kOnes) & ~del & kHighs) | (word & kHighs)) != 0;
}

// The length of the escaped character at text[i], 0 when it stays.
size_t controlLength(std::string_view text, size_t i)
{
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return 1;
    if (c == 0xc2 && i + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9f) return 2;
    }
    return 0;
}

}  // namespace

size_t findLogControl(std::string_view text)
{
    // Eight bytes at a time: every printed frame passes through here.
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (!mayHoldControl(word)) continue;
        for (size_t j = i; j < i + 8; ++j)
            if (controlLength(text, j)) return j;
    }
    for (; i < text.size(); ++i)
        if (controlLength(text, i)) return i;
    return std::string_view::npos;
}

std::string escapeLogText(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size();) {
        const size_t length = controlLength(text, i);
        if (length == 0) {
            out += text[i++];
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i + length - 1]);
        char escape[8];
        if (c == '\n')
            std::memcpy(escape, "\\n", 3);
        else if (c == '\r')
            std::memcpy(escape, "\\r", 3);
        else if (c == '\t')
            std::memcpy(escape, "\\t", 3);
        else if (length == 2)
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
        else
            std::snprintf(escape, sizeof escape, "\\x%02x", unsigned(c));
        out += escape;
        i += length;
    }
    return out;
}

std::optional<LogLevel> parseLogLevel(std::string_view text)
{
    // The match is exact and case-sensitive, and "error" is no threshold: it yields nullopt like
    // any unknown word.
    if (text == "frames") return LogLevel::Frames;
    if (text == "info") return LogLevel::Info;
    if (text == "warn") return LogLevel::Warn;
    return std::nullopt;
}

void initLog()
{
    const char* syslogSetting = std::getenv("TARQ_LOG_SYSLOG");
    // The destination is settled before the level is parsed, so that the warning about a bad level
    // already goes there. Only the exact text "1" selects syslog.
    toSyslog = syslogSetting && std::strcmp(syslogSetting, "1") == 0;
    if (toSyslog) openlog("tarq-agent", LOG_PID, LOG_DAEMON);
    const char* levelSetting = std::getenv("TARQ_LOG_LEVEL");
    if (!levelSetting || !*levelSetting) return;
    if (const auto level = parseLogLevel(levelSetting))
        threshold = *level;
    else
        logLine(LogLevel::Warn, "TARQ_LOG_LEVEL=%s is not frames, info or warn: logging everything (frames)",
                levelSetting);
}

bool logEnabled(LogLevel level)
{
    // Relies on the declaration order of LogLevel: with threshold Warn, Info compares lower and is
    // dropped, while Error passes.
    return level >= threshold;
}

void logLine(LogLevel level, const char* format, ...)
{
    if (!logEnabled(level)) return;
    va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    if (toSyslog)
        syslog(syslogPriority(level), "%s", text.c_str());
    else
        writeStamped(stdout, text);
}

void logFrame(std::string_view header, std::string_view body)
{
    if (!logEnabled(LogLevel::Frames)) return;
    // A received frame is printed before it is parsed: whatever it holds,
    // it must not end the line.
    std::string escaped;
    if (findLogControl(body) != std::string_view::npos) {
        escaped = escapeLogText(body);
        body = escaped;
    }
    if (toSyslog) {
        syslog(LOG_DEBUG, "%.*s%.*s", int(header.size()), header.data(), int(body.size()), body.data());
        return;
    }
    // Two frames a request at the default level: the stamp and the header
    // go out as one piece, and the pieces under one lock with the unlocked
    // stdio calls, so another thread's frame never lands between them.
    // fwrite_unlocked even for the newline: putc_unlocked is inline and
    // ThreadSanitizer, which does not see the stream's lock, would report it.
    char stamp[kTimeStampSize];
    formatTimeStamp(stamp);
    std::array<char, kTimeStampSize + 64> prefix;
    const size_t stampLength = std::strlen(stamp);
    std::memcpy(prefix.data(), stamp, stampLength);
    prefix[stampLength] = ' ';
    size_t prefixLength = stampLength + 1;
    const bool headerFits = header.size() <= prefix.size() - prefixLength;
    if (headerFits) {
        std::memcpy(prefix.data() + prefixLength, header.data(), header.size());
        prefixLength += header.size();
    }
    flockfile(stdout);
    fwrite_unlocked(prefix.data(), 1, prefixLength, stdout);
    if (!headerFits) fwrite_unlocked(header.data(), 1, header.size(), stdout);
    fwrite_unlocked(body.data(), 1, body.size(), stdout);
    fwrite_unlocked("\n", 1, 1, stdout);
    funlockfile(stdout);
}

void flushFramePrints()
{
    std::fflush(stdout);
}

void printLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    flockfile(stdout);
    std::vfprintf(stdout, format, args);
    std::fflush(stdout);
    funlockfile(stdout);
    va_end(args);
}

void printErrorLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    writeStamped(stderr, text);
}

void formatTimeStampAt(int64_t unixSeconds, char* out)
{
    const auto when = static_cast<time_t>(unixSeconds);
    tm parts{};
    // Falls back to plain seconds when the year does not fit. The longest such number has 20
    // characters, which fits in kTimeStampSize with its terminator.
    if (!gmtime_r(&when, &parts) || std::strftime(out, kTimeStampSize, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
        std::snprintf(out, kTimeStampSize, "%lld", static_cast<long long>(unixSeconds));
}

void formatTimeStamp(char* out)
{
    // Every printed frame takes a stamp, two per request, and the text
    // changes once a second: each thread keeps its last one.
    struct LastStamp {
        int64_t second;
        char text[kTimeStampSize];
    };
    thread_local LastStamp last{INT64_MIN, {}};
    const int64_t now = std::time(nullptr);
    if (now != last.second) {
        formatTimeStampAt(now, last.text);
        last.second = now;
    }
    std::memcpy(out, last.text, kTimeStampSize);
}
