// The state file behind `tarq-agent --status`: what connection events make of
// it, and what --status answers for a file.
#include <gtest/gtest.h>

#include "app/agent_state.h"
#include "linux/log.h"

namespace {

// Builds one connection event for the tests. The defaults describe an event that has no reason,
// carries close code 0 and was not caused by the service, so a step spells out just what matters
// to it.
WbsLogEvent event(WbsLogKind kind, const char* url, const char* reason = "", int code = 0,
                  bool byService = false)
{
    return WbsLogEvent{kind, url, reason, code, byService};
}

// The value of a "name: value" line of the file.
std::string field(const std::string& text, const std::string& name)
{
    // The added line break lets the first line match too. Since the key starts with a break, a
    // name counts only at the start of a line: "pid: 1" in the middle of a server's value is not
    // taken for the pid.
    const std::string lines = "\n" + text;
    const std::string key = "\n" + name + ": ";
    const size_t at = lines.find(key);
    // A missing line gives "?", which differs from a line whose value is empty.
    if (at == std::string::npos) return "?";
    const size_t start = at + key.size();
    // If the last line has no line break, find() returns npos and the length becomes huge;
    // substr() then stops at the end of the text.
    return lines.substr(start, lines.find('\n', start) - start);
}

// These serve both as the address in an event and as the expected "server" value, so a match also
// shows that an ordinary address is written unchanged.
constexpr const char* A = "ws://a.test:80/";
constexpr const char* B = "ws://b.test:80/";

// Timed steps through connects, drops and a server change; after each the
// fields it must show.
TEST(AgentState, ConnectionEventsGiveTheFields)
{
    // One event, the second since 1970 at which it is applied, and the fields expected right after
    // it: 101 prints as 00:01:41.
    struct Step {
        int64_t at;
        WbsLogEvent event;
        const char* connected;
        const char* since;
        const char* server;
        const char* lastFailure;
        const char* reconnects;
    };
    // The steps build on one another, so their order matters. "since" moves when the connection
    // goes up or down: the failed attempt at 170 leaves it at 160 (00:02:40), and the server
    // change at 200 leaves it at 180 until the old connection closes. The close at 160, with code
    // 1000 and no reason, raises the reconnect count but records no failure. A recorded failure
    // stays through later connects until another replaces it.
    const Step steps[] = {
        {100, event(WbsLogKind::Connecting, A), "no", "1970-01-01T00:00:00Z", A, "none",
         "0 (closed by the service 0, closed by the agent 0, server change 0)"},
        {101, event(WbsLogKind::Connected, A), "yes", "1970-01-01T00:01:41Z", A, "none",
         "0 (closed by the service 0, closed by the agent 0, server change 0)"},
        {160, event(WbsLogKind::Closed, A, "", 1000, true), "no", "1970-01-01T00:02:40Z", A, "none",
         "1 (closed by the service 1, closed by the agent 0, server change 0)"},
        {170, event(WbsLogKind::Failed, A, "connection refused"), "no", "1970-01-01T00:02:40Z", A,
         "1970-01-01T00:02:50Z Cannot connect to ws://a.test:80/: connection refused",
         "1 (closed by the service 1, closed by the agent 0, server change 0)"},
        {180, event(WbsLogKind::Connected, A), "yes", "1970-01-01T00:03:00Z", A,
         "1970-01-01T00:02:50Z Cannot connect to ws://a.test:80/: connection refused",
         "1 (closed by the service 1, closed by the agent 0, server change 0)"},
        // A server change: its close of the old connection is not counted again.
        {200, event(WbsLogKind::ServerChange, B, "request"), "yes", "1970-01-01T00:03:00Z", B,
         "1970-01-01T00:02:50Z Cannot connect to ws://a.test:80/: connection refused",
         "2 (closed by the service 1, closed by the agent 0, server change 1)"},
        {200, event(WbsLogKind::Closed, A), "no", "1970-01-01T00:03:20Z", B,
         "1970-01-01T00:02:50Z Cannot connect to ws://a.test:80/: connection refused",
         "2 (closed by the service 1, closed by the agent 0, server change 1)"},
        {201, event(WbsLogKind::Connected, B), "yes", "1970-01-01T00:03:21Z", B,
         "1970-01-01T00:02:50Z Cannot connect to ws://a.test:80/: connection refused",
         "2 (closed by the service 1, closed by the agent 0, server change 1)"},
        // The agent gives up on a silent service: a close with its reason.
        {300, event(WbsLogKind::Closed, B, "read failed or nothing received within the receive wait", 1006),
         "no", "1970-01-01T00:05:00Z", B,
         "1970-01-01T00:05:00Z Connection to ws://b.test:80/ closed by the agent: read failed or nothing "
         "received "
         "within the receive wait (code 1006)",
         "3 (closed by the service 1, closed by the agent 1, server change 1)"},
    };
    // Declared outside the loop because counts, times and the last failure must carry over from
    // step to step.
    AgentState state;
    for (const Step& step : steps) {
        applyConnectionEvent(&state, step.event, step.at);
        const std::string text = formatAgentState(state);
        SCOPED_TRACE("at " + std::to_string(step.at) + ":\n" + text);
        EXPECT_EQ(field(text, "connected"), step.connected);
        EXPECT_EQ(field(text, "since"), step.since);
        EXPECT_EQ(field(text, "server"), step.server);
        EXPECT_EQ(field(text, "last failure"), step.lastFailure);
        EXPECT_EQ(field(text, "reconnects"), step.reconnects);
    }
}

// The process every file below names, as the system describes it.
constexpr uint64_t kStart = 777;
// Stands in for the system's process lookup, so no real process is needed. Pid 42 exists, started
// at 777 and belongs to user 0; any other pid is reported as gone, with start 0 and user -1.
ProcessFacts running(int pid)
{
    return {pid == 42, pid == 42 ? kStart : 0, pid == 42 ? 0 : -1};
}

// A file that was read without error and belongs to user 0, the same user as pid 42, so the owner
// check passes and the text alone decides.
StateFileRead ours(const std::string& text)
{
    return {text, 0, ""};
}

// A file with its pid and process start lines replaced.
std::string planted(const std::string& pid, const std::string& start)
{
    // An empty argument leaves its whole line out, which is a different case from a line holding a
    // bad value. The text claims "connected: yes" throughout, so a refusal shows that this claim
    // was not believed.
    return "connected: yes\n" + (pid.empty() ? "" : "pid: " + pid + "\n") +
           (start.empty() ? "" : "process start: " + start + "\n");
}

TEST(AgentState, StatusBelievesOnlyTheAgentsFile)
{
    AgentState connected;
    connected.connected = true;
    connected.pid = 42;
    connected.processStart = kStart;
    AgentState notConnected = connected;
    notConnected.connected = false;
    // The expected text is a part of the answer, not necessarily all of it.
    struct Case {
        const char* name;
        StateFileRead file;
        int code;
        const char* says;
    };
    // A file counts when its pid is running, the start times agree and the owners match. Start 778
    // against the running 777 means the number now belongs to another process. 4294967338 is 2^32
    // + 42, so a reader that cut it to 32 bits would wrongly find pid 42. The escape byte after
    // "42" must come back as the visible text \x1b, so that it cannot act on the terminal.
    const Case cases[] = {
        {"connected", ours(formatAgentState(connected)), STATUS_CONNECTED, "connected: yes\n"},
        {"not connected", ours(formatAgentState(notConnected)), STATUS_NOT_CONNECTED, "connected: no\n"},
        {"no file",
         {"", -1, "no state file"},
         STATUS_NO_AGENT,
         "tarq-agent is not running (no state file)\n"},
        {"agent ended", ours(planted("43", "777")), STATUS_NO_AGENT,
         "tarq-agent is not running (pid 43, which wrote the state file, has ended)\n"},
        {"pid reused", ours(planted("42", "778")), STATUS_NO_AGENT,
         "tarq-agent is not running (pid 42, which wrote the state file, has ended)\n"},
        {"no pid", ours(formatAgentState(AgentState{})), STATUS_NO_AGENT,
         "tarq-agent is not running (the state file's pid \"0\" is no process number)\n"},
        {"not a state file", ours("garbage"), STATUS_NO_AGENT,
         "tarq-agent is not running (the state file names no pid)\n"},
        {"no process start", ours(planted("42", "")), STATUS_NO_AGENT,
         "tarq-agent is not running (the state file names no process start)\n"},
        {"process start 0", ours(planted("42", "0")), STATUS_NO_AGENT,
         "tarq-agent is not running (the state file names no process start)\n"},
        {"pid past 32 bits", ours(planted("4294967338", "777")), STATUS_NO_AGENT,
         "(the state file's pid \"4294967338\" is no process number)"},
        {"pid with a sign", ours(planted("+42", "777")), STATUS_NO_AGENT, "(the state file's pid \"+42\""},
        {"pid with a tail", ours(planted("42\x1b[2J", "777")), STATUS_NO_AGENT,
         "(the state file's pid \"42\\x1b[2J\" is no process number)"},
        {"another user's file",
         {planted("42", "777"), 1000, ""},
         STATUS_NO_AGENT,
         "(the state file belongs to user 1000, pid 42 to user 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StatusAnswer answer = statusAnswer(c.file, running);
        EXPECT_EQ(answer.exitCode, c.code);
        EXPECT_NE(answer.text.find(c.says), std::string::npos) << answer.text;
    }
}

// A peer's text cannot add a line to the file: a close reason that holds a
// line break stays on the failure's line.
TEST(AgentState, OutsideTextStaysOnItsLine)
{
    AgentState state;
    state.pid = 42;
    // The address carries a forged pid line. The later close names another address, yet "server"
    // keeps this one, because a close does not change that field.
    applyConnectionEvent(&state, event(WbsLogKind::Connected, "ws://a.test:80/\npid: 1"), 10);
    applyConnectionEvent(&state, event(WbsLogKind::Closed, A, "bye\npid: 1\nprocess start: 1", 1000, true),
                         20);
    const std::string text = formatAgentState(state);
    EXPECT_EQ(field(text, "pid"), "42");
    // The expected value holds a backslash and an "n", two characters; a real line break would end
    // the field after "80/".
    EXPECT_EQ(field(text, "server"), "ws://a.test:80/\\npid: 1");
    // Unlike a close with code 1000 and no reason, one that gives a reason is recorded as the last
    // failure.
    EXPECT_NE(field(text, "last failure").find("bye\\npid: 1\\nprocess start: 1"), std::string::npos);
}

// The writer formats into a buffer of fixed size: overlong texts are cut,
// and every line, the pid's included, still makes it into the file.
TEST(AgentState, OverlongFieldsAreCutAndEveryLineFits)
{
    AgentState state;
    state.server = "ws://" + std::string(5000, 's') + "/";
    state.lastFailureAt = 60;
    state.lastFailure = std::string(5000, 'f');
    state.version = std::string(5000, 'v');
    // The largest 64-bit value prints as 20 digits, which makes the number fields as long as they
    // can get.
    state.reconnects = {UINT64_MAX, UINT64_MAX, UINT64_MAX};
    state.requestsAnswered = state.notificationsSent = state.processStart = UINT64_MAX;
    state.statusThread = state.eventThread = ThreadRun::Stopped;
    state.pid = 42;
    const std::string text = formatAgentState(state);
    EXPECT_EQ(field(text, "server"), state.server.substr(0, kStateFieldMax));
    // The limit applies to the failure text alone; the time in front of it comes on top.
    EXPECT_EQ(field(text, "last failure"),
              "1970-01-01T00:01:00Z " + state.lastFailure.substr(0, kStateFieldMax));
    EXPECT_EQ(field(text, "pid"), "42");
    EXPECT_EQ(field(text, "process start"), "18446744073709551615");
    // The version is the last line, so finding its final line break shows that the end of the text
    // was not lost.
    EXPECT_EQ(text.substr(text.size() - 6), "vvvvv\n");
    EXPECT_EQ(field(text, "version"), state.version.substr(0, kStateFieldMax));
}

TEST(Log, LevelNames)
{
    EXPECT_EQ(parseLogLevel("frames"), LogLevel::Frames);
    EXPECT_EQ(parseLogLevel("info"), LogLevel::Info);
    EXPECT_EQ(parseLogLevel("warn"), LogLevel::Warn);
    // Names must match exactly: upper case or a trailing space is refused, and an unknown name
    // gives no level instead of a default one.
    for (const char* other : {"", "INFO", "error", "debug", "info "})
        EXPECT_EQ(parseLogLevel(other), std::nullopt) << other;
}

}  // namespace
