#include "linux/log.h"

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
    return text;
}

// Stamp, text and newline on one stream under its lock, so that no other
// thread's output lands inside the line.
void writeStamped(FILE* out, const char* format, va_list args)
{
    char stamp[kTimeStampSize];
    formatTimeStamp(stamp);
    const size_t length = std::strlen(format);
    flockfile(out);
    std::fputs(stamp, out);
    std::fputc(' ', out);
    std::vfprintf(out, format, args);
    if (length == 0 || format[length - 1] != '\n') std::fputc('\n', out);
    std::fflush(out);
    funlockfile(out);
}

}  // namespace

std::optional<LogLevel> parseLogLevel(std::string_view text)
{
    if (text == "frames") return LogLevel::Frames;
    if (text == "info") return LogLevel::Info;
    if (text == "warn") return LogLevel::Warn;
    return std::nullopt;
}

void initLog()
{
    const char* syslogSetting = std::getenv("TARQ_LOG_SYSLOG");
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
    return level >= threshold;
}

void logLine(LogLevel level, const char* format, ...)
{
    if (!logEnabled(level)) return;
    va_list args;
    va_start(args, format);
    if (toSyslog)
        syslog(syslogPriority(level), "%s", formatted(format, args).c_str());
    else
        writeStamped(stdout, format, args);
    va_end(args);
}

void logFrame(std::string_view header, std::string_view body)
{
    if (!logEnabled(LogLevel::Frames)) return;
    if (toSyslog) {
        syslog(LOG_DEBUG, "%.*s%.*s", int(header.size()), header.data(), int(body.size()), body.data());
        return;
    }
    char stamp[kTimeStampSize];
    formatTimeStamp(stamp);
    // One lock for the pieces, so another thread's frame never lands between them.
    flockfile(stdout);
    std::fputs(stamp, stdout);
    std::fputc(' ', stdout);
    std::fwrite(header.data(), 1, header.size(), stdout);
    std::fwrite(body.data(), 1, body.size(), stdout);
    std::fputc('\n', stdout);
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
    writeStamped(stderr, format, args);
    va_end(args);
}

void formatTimeStampAt(int64_t unixSeconds, char* out)
{
    const auto when = static_cast<time_t>(unixSeconds);
    tm parts{};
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
