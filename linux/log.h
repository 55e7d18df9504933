// The agent's log: one module for every layer. Each line has a level and
// starts with a UTC time stamp ("2026-12-16T08:00:00Z "); what follows is the
// line's own fixed text or the copy of a frame.
//
// Lines carry texts from outside (method names, ids, URLs, close reasons,
// the switch's own log lines). Their control characters are written as
// escapes (escapeLogText) here, for every line, every level and syslog, so
// that no peer can start a time-stamped line of its own or steer a
// terminal: only the agent ends a line.
//
// TARQ_LOG_LEVEL picks what is written: `frames` (the default: everything,
// the printed copy of every frame included), `info` (connections, server
// changes, firmware updates, notification threads stopping and resuming,
// and every warning and error) or `warn` (warnings and errors only).
// TARQ_LOG_SYSLOG=1 sends the lines to syslog (facility daemon, identity
// "tarq-agent", the level mapped: frames debug, info info, warn warning,
// error err) instead of standard output; syslog stamps them itself.
//
// Standard output is fully buffered: the printed copies of frames, which
// come with every request, go out in batches when the thread that printed
// them has nothing more to do (flushFramePrints). Every other line goes out
// at once, so people and tests see it as it happens.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A line's level, and (Frames, Info, Warn) the threshold TARQ_LOG_LEVEL sets.
enum class LogLevel : uint8_t { Frames, Info, Warn, Error };

// The threshold a TARQ_LOG_LEVEL text names; none for anything else (also
// for an empty text: the caller decides the default).
std::optional<LogLevel> parseLogLevel(std::string_view text);

// Reads TARQ_LOG_LEVEL and TARQ_LOG_SYSLOG; called by main before any thread
// exists. An unknown level is reported on a line of its own and the default
// (frames) applies: a typo in a settings file must not silence the log or
// keep the agent from starting.
void initLog();

// Whether a line of that level is written (cheap: callers skip building
// lines, frame copies above all, that nobody reads).
bool logEnabled(LogLevel level);

// One time-stamped line (format without the stamp; a trailing newline is
// added when missing, any other control character is escaped), written at
// once.
__attribute__((format(printf, 2, 3))) void logLine(LogLevel level, const char* format, ...);

// The printed copy of a frame at level frames: the stamp, header (its own
// newline included), body, and a newline, into the output buffer. The
// body's control characters are escaped: a frame in JSON's compact form has
// none and prints unchanged.
void logFrame(std::string_view header, std::string_view body);

// Writes out whatever printed frames are still buffered.
void flushFramePrints();

// Output that is no log line (the answers of --help, --version,
// --stored-server and --status): printed as given, at once.
__attribute__((format(printf, 1, 2))) void printLine(const char* format, ...);
// A line for whoever started the agent (a refusal to start): standard error,
// unbuffered and time-stamped, so that it shows even when standard output
// goes elsewhere. Escaped like logLine.
__attribute__((format(printf, 1, 2))) void printErrorLine(const char* format, ...);

// The text with every control character (C0, DEL, and C1 written in UTF-8)
// replaced by an escape: \n, \r, \t, else
// \xHH (C1: \u0080 to \u009f).
// Backslashes stay as they are: an escape can fake a character, never a line.
std::string escapeLogText(std::string_view text);
// Where the first character escapeLogText changes is; npos when none.
size_t findLogControl(std::string_view text);

// The wall clock (UTC) as "YYYY-MM-DDTHH:MM:SSZ"; out holds at least
// kTimeStampSize bytes.
constexpr unsigned kTimeStampSize = 24;
void formatTimeStamp(char* out);
// The same for a given time.
void formatTimeStampAt(int64_t unixSeconds, char* out);
