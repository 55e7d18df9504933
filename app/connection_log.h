// The connection log: one time-stamped line when the agent starts
// connecting, connects, fails to connect, when a connection closes, when it
// moves to another server (with the cause) and when it writes a server back
// into the stored record. The
// WebSocket client reports the events (sdk/websocket_client.h); this file
// decides which become lines and how they read.
#pragma once
#include <cstdint>
#include <string>

#include "sdk/websocket_client.h"

// A failure that repeats is printed once, then again when its reason (or the
// URL) changes or after this long, so that an unreachable service does not
// fill a switch's RAM log with a line every 10 seconds.
constexpr int64_t FAILURE_REPEAT_NS = int64_t(600) * 1'000'000'000;

// The run of failed attempts that follows the last printed failure.
struct FailureStreak {
    bool failing = false;  // the last attempt failed
    std::string url;       // URL and reason of the last printed failure
    std::string reason;
    int64_t printedAtNs = 0;
    unsigned unprinted = 0;  // failures since then that printed nothing
};

// Applies one event to the streak at time nowNs and gives the line to print,
// without time stamp ("" when the event prints nothing).
std::string connectionLogLine(FailureStreak* streak, const WbsLogEvent& event, int64_t nowNs);

// The hook given to setWebsocketLogHook: prints the event's line, if any,
// after a time stamp.
void logConnectionEvent(const WbsLogEvent* event);
