// The state file behind `tarq-agent --status`: what connection events make of
// it, and what --status answers for a file.
#include <gtest/gtest.h>

#include "app/agent_state.h"
#include "linux/log.h"

namespace {

WbsLogEvent event(WbsLogKind kind, const char* url, const char* reason = "", int code = 0,
                  bool byService = false)
{
    return WbsLogEvent{kind, url, reason, code, byService};
}

// The value of a "name: value" line of the file.
std::string field(const std::string& text, const std::string& name)
{
    const std::string lines = "\n" + text;
    const std::string key = "\n" + name + ": ";
    const size_t at = lines.find(key);
    if (at == std::string::npos) return "?";
    const size_t start = at + key.size();
    return lines.substr(start, lines.find('\n', start) - start);
}

constexpr const char* A = "ws://a.test:80/";
constexpr const char* B = "ws://b.test:80/";

// Timed steps through connects, drops and a server change; after each the
// fields it must show.
TEST(AgentState, ConnectionEventsGiveTheFields)
{
    struct Step {
        int64_t at;
        WbsLogEvent event;
        const char* connected;
        const char* since;
        const char* server;
        const char* lastFailure;
        const char* reconnects;
    };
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

bool running(int, uint64_t)
{
    return true;
}
bool ended(int, uint64_t)
{
    return false;
}

TEST(AgentState, StatusExitCodes)
{
    AgentState connected;
    connected.connected = true;
    connected.pid = 42;
    AgentState notConnected = connected;
    notConnected.connected = false;
    AgentState noPid;
    struct Case {
        const char* name;
        std::string file;
        bool (*isRunning)(int, uint64_t);
        int code;
        const char* says;
    };
    const Case cases[] = {
        {"connected", formatAgentState(connected), running, STATUS_CONNECTED, "connected: yes\n"},
        {"not connected", formatAgentState(notConnected), running, STATUS_NOT_CONNECTED, "connected: no\n"},
        {"no file", "", running, STATUS_NO_AGENT, "tarq-agent is not running (no state file)\n"},
        {"agent ended", formatAgentState(connected), ended, STATUS_NO_AGENT,
         "tarq-agent is not running (pid 42, which wrote the state file, has ended)\n"},
        {"no pid", formatAgentState(noPid), running, STATUS_NO_AGENT,
         "tarq-agent is not running (the state file names no pid)\n"},
        {"not a state file", "garbage", running, STATUS_NO_AGENT,
         "tarq-agent is not running (the state file names no pid)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StatusAnswer answer = statusAnswer(c.file, c.isRunning);
        EXPECT_EQ(answer.exitCode, c.code);
        EXPECT_NE(answer.text.find(c.says), std::string::npos) << answer.text;
    }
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
    state.reconnects = {UINT64_MAX, UINT64_MAX, UINT64_MAX};
    state.requestsAnswered = state.notificationsSent = state.processStart = UINT64_MAX;
    state.statusThread = state.eventThread = ThreadRun::Stopped;
    state.pid = 42;
    const std::string text = formatAgentState(state);
    EXPECT_EQ(field(text, "server"), state.server.substr(0, kStateFieldMax));
    EXPECT_EQ(field(text, "last failure"),
              "1970-01-01T00:01:00Z " + state.lastFailure.substr(0, kStateFieldMax));
    EXPECT_EQ(field(text, "pid"), "42");
    EXPECT_EQ(field(text, "process start"), "18446744073709551615");
    EXPECT_EQ(text.substr(text.size() - 6), "vvvvv\n");
    EXPECT_EQ(field(text, "version"), state.version.substr(0, kStateFieldMax));
}

TEST(Log, LevelNames)
{
    EXPECT_EQ(parseLogLevel("frames"), LogLevel::Frames);
    EXPECT_EQ(parseLogLevel("info"), LogLevel::Info);
    EXPECT_EQ(parseLogLevel("warn"), LogLevel::Warn);
    for (const char* other : {"", "INFO", "error", "debug", "info "})
        EXPECT_EQ(parseLogLevel(other), std::nullopt) << other;
}

}  // namespace
