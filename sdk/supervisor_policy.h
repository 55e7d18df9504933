// What the connection's supervisor does next: a pure function of its state,
// the event it was told of and the time (monotonic ns). No I/O, no clock, no
// lock, so that a unit test can walk every sequence of events up to a depth.
// The supervisor (sdk/tarq_sdk.cpp) carries each step out on its own thread
// and reports the outcome back as an event.
//
// The policy:
// - The first attempt after a start, a close or a move is made at once. After
//   a failed attempt the next waits a pause drawn uniformly from 8 to 12 s
//   (the 10 s retry on average) by a generator seeded per switch, so that a
//   fleet that lost its service at one moment does not come back in one
//   second, and a fleet run is still reproducible.
// - A connection opened at once after a close that closes again within 10 s
//   counts as a failed attempt: the next one waits a pause, so a service that
//   accepts and closes at once is not reconnected to every few milliseconds.
// - A move (dxSetCloudServerUrl, SIGUSR1) reads the record and goes to the
//   server it names, closing the open connection. When a server that
//   completed a handshake is known (the last good one) and the record names
//   another, a fallback window runs: if no handshake completes before it
//   ends, the agent returns to the last good server and writes it back into
//   the record. A move to the server whose window runs keeps that window's
//   end, so a local process that signals on every save cannot hold the
//   return off. An unusable record leaves the connection closed, and the
//   window (if any) still brings the agent back.
// - SIGHUP reads the record and moves only when it names another server than
//   the one in use.
// - A start on a server other than the last good one (kept beside the record,
//   so it outlives a restart) runs the window too: a restart inside the window
//   does not make a move that never completed permanent.
// - Once stopping, the only step is Exit.
#pragma once
#include <cstdint>

// Why the agent moves to another server; the connection log names it.
enum class ServerChangeCause : uint8_t {
    Signal,    // SIGUSR1 from outside: a local process changed the record
    Request,   // dxSetCloudServerUrl
    Fallback,  // the new server completed no handshake in time
    Reload,    // SIGHUP: the record names another server than the one in use
};

enum class SupervisorStep : uint8_t {
    Attempt,           // connect to the record's server (one attempt, with a deadline)
    ReadRecord,        // read the stored server and report it (SupervisorEventKind::Record)
    MoveToStored,      // close the connection, set the server just read, report Moved
    ReturnToLastGood,  // set the last good server, write it back, report Returned
    Wait,              // wait for a command until untilNs (kNever: no deadline)
    Exit,              // stopping: nothing more
};

constexpr int64_t kNever = INT64_MAX;

struct SupervisorDecision {
    SupervisorStep step;
    int64_t untilNs;  // Wait only
};

enum class SupervisorEventKind : uint8_t {
    Connected,      // an attempt completed the handshake
    AttemptFailed,  // it did not
    Closed,         // the open connection closed (told only while the record is closed)
    Change,         // a move was asked for (cause: Signal or Request)
    Reload,         // SIGHUP
    Stop,           // SIGTERM or SIGINT
    Record,         // what ReadRecord found
    Moved,          // MoveToStored done
    Returned,       // ReturnToLastGood done
    Timeout,        // a Wait reached its deadline
};

struct SupervisorEvent {
    SupervisorEventKind kind;
    ServerChangeCause cause = ServerChangeCause::Signal;  // Change
    // Record: the stored server is usable, is the server the record is set to
    // now (the one in use or being tried), is the last good server.
    bool usable = false;
    bool sameAsTarget = false;
    bool isLastGood = false;
};

// What a start knows (the server to start on is the command line's, or the
// stored one when the command line's is unusable).
struct SupervisorStart {
    bool haveTarget;     // a usable server to start on
    bool lastGoodKnown;  // a server that completed a handshake is remembered
    bool targetIsGood;   // the start server is that server
    int64_t fallbackNs;  // the fallback window
    uint32_t seed;       // of the retry pauses (SupervisorPolicy::seed)
};

// Which read of the record is due.
enum class RecordRead : uint8_t { None, Change, Reload, Look };

struct SupervisorPolicy {
    int64_t fallbackNs = 0;
    bool stopping = false;
    bool open = false;
    bool haveTarget = false;     // the record is set to a usable server
    bool targetIsGood = false;   // that server completed a handshake
    bool lastGoodKnown = false;  // some server did (the last good one)
    bool windowRunning = false;
    int64_t windowEndNs = 0;
    int64_t nextAttemptNs = 0;    // while closed with a target
    bool afterClose = false;      // the next connection is a reconnection (not after a start or move)
    bool attemptAtOnce = false;   // the due attempt is the one made at once after a close
    int64_t openedAtOnceNs = -1;  // when the open connection, made at once after a close, opened
    RecordRead read = RecordRead::None;
    ServerChangeCause readCause = ServerChangeCause::Signal;
    int64_t lookAtNs = 0;  // Look: the next read while no server is usable
    // A move decided by the last Record, waiting to be made.
    bool moveWanted = false;
    bool moveUsable = false;
    bool moveSameAsTarget = false;
    bool moveIsLastGood = false;
    bool moveAdopts = false;  // no usable server yet: the stored one is taken up, which is no move
    ServerChangeCause moveCause = ServerChangeCause::Signal;
    uint32_t seed = 1;  // xorshift32 state of the retry pauses; never 0
};

// Mean retry pause and its spread (pauses fall in [mean - spread, mean + spread]).
constexpr int64_t kRetryPauseMeanNs = int64_t(10) * 1'000'000'000;
constexpr int64_t kRetryPauseSpreadNs = int64_t(2) * 1'000'000'000;
// A connection made at once after a close that closes within this counts as a failed attempt.
constexpr int64_t kQuickCloseNs = kRetryPauseMeanNs;

// A seed for the retry pauses from a switch's id (its MAC address text): never 0.
uint32_t supervisorSeed(const char* deviceId);
// Draws the next pause (ns) and advances *seed.
int64_t nextRetryPauseNs(uint32_t* seed);

SupervisorPolicy supervisorStart(const SupervisorStart& start, int64_t nowNs);
SupervisorDecision supervisorNext(const SupervisorPolicy& policy, int64_t nowNs);
void supervisorApply(SupervisorPolicy* policy, const SupervisorEvent& event, int64_t nowNs);
