// Which connection events become lines, and how they read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/connection_log.h"

namespace {

// connectionLogLine() is given nanoseconds, while the steps are written in seconds; runSteps()
// multiplies by this.
constexpr int64_t kSecond = 1'000'000'000;
const char* const kUrl = "ws://127.0.0.1:8765/";

// What a step prints depends on the steps before it, so a list of steps is one history and its
// order matters.
struct Step {
    WbsLogEvent event;
    int64_t atSeconds;
    const char* line;  // "" when nothing is printed
};

// The last two fields, the close code and who closed, have no meaning for an attempt and stay at 0
// and false. The same holds for failed() and connected().
WbsLogEvent connecting(const char* url = kUrl)
{
    return {WbsLogKind::Connecting, url, "", 0, false};
}
WbsLogEvent failed(const char* reason, const char* url = kUrl)
{
    return {WbsLogKind::Failed, url, reason, 0, false};
}
WbsLogEvent connected()
{
    return {WbsLogKind::Connected, kUrl, "", 0, false};
}
// A code of 0 stands for a close without a code, and an empty reason leaves the reason out of the
// line.
WbsLogEvent closed(bool byService, int code, const char* reason = "")
{
    return {WbsLogKind::Closed, kUrl, reason, code, byService};
}

void runSteps(const std::vector<Step>& steps)
{
    // One streak lives through the whole list, which lets a step silence or release a later one.
    // Each call of runSteps() starts with a new streak, so tests do not affect each other.
    FailureStreak streak;
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(connectionLogLine(&streak, steps[i].event, steps[i].atSeconds * kSecond), steps[i].line)
            << "step " << i;
}

}  // namespace

// An unreachable service every 10 s for 20 minutes prints three lines, not 120.
TEST(ConnectionLog, ARepeatingFailurePrintsOnceThenEveryTenMinutes)
{
    std::vector<Step> steps{
        {connecting(), 0, "Connecting to ws://127.0.0.1:8765/"},
        {failed("connection refused"), 0, "Cannot connect to ws://127.0.0.1:8765/: connection refused"}};
    // These are the 59 attempts from 10 s to 590 s, all silent. The failure printed at 0 s and the
    // one printed at 600 s are not part of the count in the next line.
    for (int64_t t = 10; t < 600; t += 10) {
        steps.push_back({connecting(), t, ""});
        steps.push_back({failed("connection refused"), t, ""});
    }
    // The attempt itself stays silent even when ten minutes have passed; only its failure is
    // printed again.
    steps.push_back({connecting(), 600, ""});
    steps.push_back(
        {failed("connection refused"), 600,
         "Cannot connect to ws://127.0.0.1:8765/: connection refused (again; 59 more attempts failed "
         "the same way)"});
    // The ten minutes start anew with the line printed at 600 s, so a failure 10 s later is
    // silent.
    steps.push_back({failed("connection refused"), 610, ""});
    runSteps(steps);
}

// A failure counts as repeated only if both its URL and its reason equal those of the failure
// before. The change of reason at 10 s and the change of URL at 20 s are each printed long before
// ten minutes are over, and the step at 30 s is silent because it repeats the one at 20 s.
TEST(ConnectionLog, ANewReasonOrURLIsPrintedAtOnce)
{
    runSteps({
        {connecting(), 0, "Connecting to ws://127.0.0.1:8765/"},
        {failed("connection refused"), 0, "Cannot connect to ws://127.0.0.1:8765/: connection refused"},
        {failed("timed out"), 10, "Cannot connect to ws://127.0.0.1:8765/: timed out"},
        {failed("timed out", "ws://127.0.0.1:9000/"), 20,
         "Cannot connect to ws://127.0.0.1:9000/: timed out"},
        {failed("timed out", "ws://127.0.0.1:9000/"), 30, ""},
    });
}

// After a connection, the next failure is news again, and so is the next attempt.
TEST(ConnectionLog, ConnectingAndClosingEndTheStreak)
{
    // The attempt at 10 s is silent since a failure came before it. After the connection, both the
    // attempt and the failure at 20 s are printed, although the same failure was printed only 20 s
    // earlier.
    runSteps({
        {failed("connection refused"), 0, "Cannot connect to ws://127.0.0.1:8765/: connection refused"},
        {connecting(), 10, ""},
        {connected(), 10, "Connected to ws://127.0.0.1:8765/"},
        {closed(true, 1000), 20, "Connection to ws://127.0.0.1:8765/ closed by the service (code 1000)"},
        {connecting(), 20, "Connecting to ws://127.0.0.1:8765/"},
        {failed("connection refused"), 20, "Cannot connect to ws://127.0.0.1:8765/: connection refused"},
    });
}

TEST(ConnectionLog, ACloseSaysWhoClosedItAndTheCode)
{
    // All four closes happen at the same time and each gets its line, so closes are not held back
    // as repeated failures are. Code 1005, which WebSocket reserves for a close frame that carried
    // no status, is printed like any other code; only 0 turns into "no close code".
    runSteps({
        {closed(true, 1005), 0, "Connection to ws://127.0.0.1:8765/ closed by the service (code 1005)"},
        {closed(false, 1002, "control frame longer than 125 bytes"), 0,
         "Connection to ws://127.0.0.1:8765/ closed by the agent: control frame longer than 125 bytes (code "
         "1002)"},
        {closed(false, 0), 0, "Connection to ws://127.0.0.1:8765/ closed by the agent (no close code)"},
        {closed(false, 1001, "the service answered"), 0,
         "Connection to ws://127.0.0.1:8765/ closed by the agent: the service answered (code 1001)"},
    });
}

// Every server change names its cause and the new server with its port; a
// failing old server does not hide the new server's first attempt; the
// return to the last good server says where it went and what it stored.
TEST(ConnectionLog, ServerChangesSayWhyAndWhere)
{
    const char* const moved = "ws://127.0.0.1:9001/moved";
    const char* const fallback = "fallback: no handshake with ws://127.0.0.1:9001/moved within 600 s";
    // The reason field carries the cause of a server change and is printed in parentheses. For a
    // Stored event an empty reason means the record was written, and any other text turns the line
    // into a failure with that text. The attempt at 5 s follows a failure of the old server and is
    // still printed, because the change comes between them.
    runSteps({
        {failed("connection refused"), 0, "Cannot connect to ws://127.0.0.1:8765/: connection refused"},
        {{WbsLogKind::ServerChange, moved, "request", 0, false},
         5,
         "Server change (request): moving to ws://127.0.0.1:9001/moved"},
        {connecting(moved), 5, "Connecting to ws://127.0.0.1:9001/moved"},
        {failed("connection refused", moved), 5,
         "Cannot connect to ws://127.0.0.1:9001/moved: connection refused"},
        {{WbsLogKind::ServerChange, kUrl, fallback, 0, false},
         605,
         "Server change (fallback: no handshake with ws://127.0.0.1:9001/moved within 600 s): moving to "
         "ws://127.0.0.1:8765/"},
        {{WbsLogKind::Stored, kUrl, "", 0, false},
         605,
         "Stored ws://127.0.0.1:8765/ in the cloud configuration record"},
        {{WbsLogKind::Stored, kUrl, "the record could not be written", 0, false},
         605,
         "Cannot store ws://127.0.0.1:8765/ in the cloud configuration record: the record could not be "
         "written"},
        {{WbsLogKind::ServerChange, "ws://[::1]:8765/", "signal", 0, false},
         700,
         "Server change (signal): moving to ws://[::1]:8765/"},
    });
}
