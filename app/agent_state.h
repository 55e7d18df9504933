// What the running agent is doing, for `tarq-agent --status`: a small text
// file, "/tmp/state.tarq" under the device root, that the agent replaces
// whole (replaceFile: a reader sees the old file or the new one, never half)
// when something happens: a connection opens, closes or fails, the server
// changes, a notification thread stops or resumes, a request is answered or
// a notification sent. A writer thread sleeps on a semaphore between events
// and writes at most once a second, so a burst of requests costs one write
// and an idle agent none: nothing polls.
//
// --status believes the file only when it is the agent's: a regular file
// (opened without following a link, without blocking on a FIFO, read up to
// the largest size the agent writes), owned by the user that owns the
// process it names, whose pid is a plain process number and whose process
// start matches that process's. It prints it and exits 0 when connected, 3
// when not, 4 when no agent runs (no file, a file that fails a check, or the
// agent that wrote it has ended), with a line that says why.
//
// When a write fails, the writer appends "stale since: <stamp> (<why>)" to
// the file there is (an append into the file's last page needs no room),
// once per run of failures, and warns in the log once per run too.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/websocket_client.h"

// Why a connection was left, for the reconnect counts.
enum class ReconnectCause : uint8_t { ClosedByService, ClosedByAgent, ServerChange };
constexpr size_t RECONNECT_CAUSES = 3;

// A change to what the management connection depends on (app/pending_change).
enum class ChangeState : uint8_t { None, Pending, Confirmed, RolledBack };

// A notification thread as the file shows it.
enum class ThreadRun : uint8_t { NotStarted, Running, Stopped };

struct AgentState {
    bool connected = false;
    int64_t since = 0;  // wall clock (s) of the last connect or drop, else the start
    // The URL and the failure line come from outside: they are kept with
    // their control characters escaped, as the log prints them, so that none
    // can end a line of the file and add a field of its own.
    std::string server;         // the URL of the last attempt
    int64_t lastFailureAt = 0;  // wall clock (s); 0: none yet
    std::string lastFailure;    // its line, as the log prints it
    std::array<uint64_t, RECONNECT_CAUSES> reconnects{};
    uint64_t requestsAnswered = 0;
    uint64_t notificationsSent = 0;
    ThreadRun statusThread = ThreadRun::NotStarted;
    ThreadRun eventThread = ThreadRun::NotStarted;
    bool serverChanging = false;  // a server change began: its close is counted as that
    int pid = 0;
    uint64_t processStart = 0;  // the process's start in clock ticks after boot
    std::string version;
    ChangeState change = ChangeState::None;  // the last configuration change's state
    int64_t changeAt = 0;                    // wall clock (s): pending since, confirmed or rolled back at
    std::string changeDetail;                // what changed, or the rollback's line
};

// The file's text: one "name: value" line each. The server, the failure line
// and the version are cut to kStateFieldMax bytes, so that the whole text
// always fits kStateTextSize and the writer thread formats it on its stack
// without allocating. Returns the length.
constexpr size_t kStateFieldMax = 1024;
constexpr size_t kStateTextSize = 4096;
// The stale line the writer may append, and so the largest state file.
constexpr size_t kStaleLineMax = 128;
constexpr size_t kStateFileMax = kStateTextSize + kStaleLineMax;
size_t formatAgentState(const AgentState& state, char (&text)[kStateTextSize]);
std::string formatAgentState(const AgentState& state);

// Applies one connection event at wall-clock time now; true when the file
// must be written again.
bool applyConnectionEvent(AgentState* state, const WbsLogEvent& event, int64_t now);

// The state file as --status found it: its text and owner, or what kept it
// from being read (then the text is empty; "no state file" when none).
struct StateFileRead {
    std::string text;
    long owner = -1;
    std::string problem;
};
StateFileRead readStateFile(const std::string& path);

// What the system says of the process a file names.
struct ProcessFacts {
    bool exists = false;
    uint64_t start = 0;  // clock ticks after boot; 0 unknown
    long owner = -1;     // -1 unknown
};

// What --status prints and its exit status.
struct StatusAnswer {
    int exitCode;  // 0 connected, 3 not connected, 4 no agent runs
    std::string text;
};
constexpr int STATUS_CONNECTED = 0;
constexpr int STATUS_NOT_CONNECTED = 3;
constexpr int STATUS_NO_AGENT = 4;
StatusAnswer statusAnswer(const StateFileRead& file, ProcessFacts (*lookUp)(int pid));

// The running agent's side. startAgentState records the pid and version,
// writes the first file and starts the writer thread (main, before
// connecting); the notes come from any thread.
void startAgentState(const char* version);
void noteConnectionEvent(const WbsLogEvent& event);
void noteRequestAnswered();
void noteNotificationSent();
// name: the ThreadReports name of the status or event thread.
void noteThreadRun(std::string_view name, ThreadRun run);
void noteConfigurationChange(ChangeState state, int64_t at, const std::string& detail);

// `tarq-agent --status`: prints the answer, returns the exit status.
int printAgentStatus();
