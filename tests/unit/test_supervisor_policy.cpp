// The supervisor's policy: tables of timed steps for its rules, and a walk
// of every sequence of events up to a depth against the invariants of the
// connection's life, through a model of the switch's world (servers that
// answer, refuse or stay silent; the cloud record and what is kept beside
// it; restarts) that carries out each step as the supervisor does.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "sdk/supervisor_policy.h"

namespace {

constexpr int64_t kS = 1'000'000'000;
constexpr int64_t kFallback = 600 * kS;

using Kind = SupervisorEventKind;
using Step = SupervisorStep;

SupervisorPolicy started(bool lastGoodKnown = false, bool targetIsGood = false, int64_t now = 0)
{
    return supervisorStart({true, lastGoodKnown, targetIsGood, kFallback, 7}, now);
}

// ---- The rules, step by step ---------------------------------------------------

TEST(SupervisorPolicy, RetryPausesSpreadOverEightToTwelveSecondsAndRepeatPerSwitch)
{
    uint32_t a = supervisorSeed("AA:BB:CC:DD:EE:01");
    uint32_t b = supervisorSeed("AA:BB:CC:DD:EE:01");
    // A fleet of 1,000 switches that failed together: how their next
    // attempts spread over the seconds of the range.
    std::array<int, 5> perSecond{};
    for (int i = 0; i < 1000; ++i) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "AA:BB:CC:00:%02X:%02X", i / 256, i % 256);
        uint32_t seed = supervisorSeed(mac);
        const int64_t pause = nextRetryPauseNs(&seed);
        ASSERT_GE(pause, 8 * kS);
        ASSERT_LE(pause, 12 * kS);
        ++perSecond[std::min<size_t>(size_t((pause - 8 * kS) / kS), 3)];
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_GT(perSecond[i], 150) << "second " << 8 + i;
        EXPECT_LT(perSecond[i], 350) << "second " << 8 + i;
    }
    // The same switch draws the same pauses: a fleet run can be replayed.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(nextRetryPauseNs(&a), nextRetryPauseNs(&b));
    // And one switch's pauses average the 10 s retry.
    int64_t sum = 0;
    for (int i = 0; i < 10000; ++i)
        sum += nextRetryPauseNs(&a);
    EXPECT_NEAR(double(sum) / 10000 / kS, 10.0, 0.1);
}

struct TimedStep {
    int64_t at;     // seconds
    Kind event;     // applied at that time (Timeout: only look)
    Step expected;  // supervisorNext afterwards
    const char* what;
};

void runSteps(SupervisorPolicy p, const std::vector<TimedStep>& steps)
{
    for (const TimedStep& s : steps) {
        supervisorApply(&p, {s.event}, s.at * kS);
        EXPECT_EQ(int(supervisorNext(p, s.at * kS).step), int(s.expected))
            << s.what << " at " << s.at << " s";
    }
}

TEST(SupervisorPolicy, FirstAttemptAtOnceThenPausesAfterEachFailure)
{
    SupervisorPolicy p = started();
    EXPECT_EQ(supervisorNext(p, 0).step, Step::Attempt);
    supervisorApply(&p, {Kind::AttemptFailed}, 0);
    const SupervisorDecision wait = supervisorNext(p, 0);
    ASSERT_EQ(wait.step, Step::Wait);
    EXPECT_GE(wait.untilNs, 8 * kS);
    EXPECT_LE(wait.untilNs, 12 * kS);
    EXPECT_EQ(supervisorNext(p, wait.untilNs).step, Step::Attempt);
}

TEST(SupervisorPolicy, CloseReconnectsAtOnceUnlessTheImmediateReconnectionClosedQuickly)
{
    runSteps(started(), {
                            {0, Kind::Connected, Step::Wait, "connected"},
                            {100, Kind::Closed, Step::Attempt, "a close: at once"},
                            {100, Kind::Connected, Step::Wait, "back"},
                            {103, Kind::Closed, Step::Wait, "closed again within 10 s: a pause"},
                            {103 + 12, Kind::Timeout, Step::Attempt, "after the pause"},
                            {115, Kind::Connected, Step::Wait, "back, not at once"},
                            {116, Kind::Closed, Step::Attempt, "made after a pause: at once again"},
                        });
}

TEST(SupervisorPolicy, StopLeavesOnlyExit)
{
    for (const Kind before : {Kind::Timeout, Kind::Connected, Kind::AttemptFailed, Kind::Change}) {
        SupervisorPolicy p = started(true, false);
        supervisorApply(&p, {before}, kS);
        supervisorApply(&p, {Kind::Stop}, kS);
        EXPECT_EQ(supervisorNext(p, kS).step, Step::Exit);
        supervisorApply(&p, {Kind::Closed}, 2 * kS);
        EXPECT_EQ(supervisorNext(p, kFallback * 2).step, Step::Exit);
    }
}

// A move's record, as ReadRecord reports it.
SupervisorEvent record(bool usable, bool same, bool good)
{
    return {Kind::Record, ServerChangeCause::Signal, usable, same, good};
}

TEST(SupervisorPolicy, MovesAndTheirFallbackWindow)
{
    struct Case {
        const char* what;
        RecordRead read;  // Change or Reload
        SupervisorEvent found;
        bool moves;
        bool window;  // a window runs after the move
    };
    const Case cases[] = {
        {"change to a new server", RecordRead::Change, record(true, false, false), true, true},
        {"change to the last good server", RecordRead::Change, record(true, false, true), true, false},
        {"change with the record unchanged", RecordRead::Change, record(true, true, true), true, false},
        {"change to an unusable record", RecordRead::Change, record(false, false, false), true, true},
        {"reload, record unchanged", RecordRead::Reload, record(true, true, true), false, false},
        {"reload to a new server", RecordRead::Reload, record(true, false, false), true, true},
        {"reload to an unusable record", RecordRead::Reload, record(false, false, false), false, false},
    };
    for (const Case& c : cases) {
        SupervisorPolicy p = started();
        supervisorApply(&p, {Kind::Connected}, 0);
        supervisorApply(&p, {c.read == RecordRead::Change ? Kind::Change : Kind::Reload}, kS);
        ASSERT_EQ(supervisorNext(p, kS).step, Step::ReadRecord) << c.what;
        supervisorApply(&p, c.found, kS);
        ASSERT_EQ(supervisorNext(p, kS).step, c.moves ? Step::MoveToStored : Step::Wait) << c.what;
        if (!c.moves) continue;
        supervisorApply(&p, {Kind::Moved}, kS);
        EXPECT_EQ(p.windowRunning, c.window) << c.what;
        EXPECT_EQ(supervisorNext(p, kS).step, c.found.usable ? Step::Attempt : Step::Wait) << c.what;
        if (c.window) {
            EXPECT_EQ(supervisorNext(p, kS + kFallback).step, Step::ReturnToLastGood) << c.what;
        }
    }
}

TEST(SupervisorPolicy, SignalsWithTheRecordUnchangedKeepTheWindowsEnd)
{
    SupervisorPolicy p = started();
    supervisorApply(&p, {Kind::Connected}, 0);
    supervisorApply(&p, {Kind::Change}, 0);
    supervisorApply(&p, record(true, false, false), 0);
    supervisorApply(&p, {Kind::Moved}, 0);
    const int64_t end = p.windowEndNs;
    for (int64_t t = 5 * kS; t < kFallback; t += 5 * kS) {
        supervisorApply(&p, {Kind::AttemptFailed}, t);
        supervisorApply(&p, {Kind::Change}, t);
        supervisorApply(&p, record(true, true, false), t);
        supervisorApply(&p, {Kind::Moved}, t);
        ASSERT_EQ(p.windowEndNs, end);
    }
    EXPECT_EQ(supervisorNext(p, end).step, Step::ReturnToLastGood);
}

TEST(SupervisorPolicy, AStartOnAnotherServerThanTheLastGoodRunsTheWindow)
{
    EXPECT_TRUE(started(true, false).windowRunning);
    EXPECT_FALSE(started(true, true).windowRunning);
    EXPECT_FALSE(started(false, false).windowRunning);  // nothing to return to
    SupervisorPolicy p = started(true, false, 50 * kS);
    EXPECT_EQ(p.windowEndNs, 50 * kS + kFallback);
}

TEST(SupervisorPolicy, WithNoUsableServerTheRecordIsReadAgainAfterEachPause)
{
    SupervisorPolicy p = supervisorStart({false, false, false, kFallback, 3}, 0);
    EXPECT_EQ(supervisorNext(p, 0).step, Step::ReadRecord);
    supervisorApply(&p, record(false, true, false), 0);
    const SupervisorDecision wait = supervisorNext(p, 0);
    ASSERT_EQ(wait.step, Step::Wait);
    EXPECT_GE(wait.untilNs, 8 * kS);
    EXPECT_EQ(supervisorNext(p, wait.untilNs).step, Step::ReadRecord);
    supervisorApply(&p, record(true, false, false), wait.untilNs);
    EXPECT_TRUE(p.moveAdopts);
    supervisorApply(&p, {Kind::Moved}, wait.untilNs);
    EXPECT_EQ(supervisorNext(p, wait.untilNs).step, Step::Attempt);
    EXPECT_FALSE(p.windowRunning);
}

// ---- Every sequence of events ---------------------------------------------------
//
// The world: server A (the command line's, the first to answer), B and C.
// How each answers is fixed per run; the cloud record names one of them or
// holds an unusable text; beside it the last good server and the last move
// are kept. The walk applies every sequence of outside events up to a depth;
// between two of them the model carries the policy's steps out until it
// waits, as the supervisor does.

enum Server : int { kUnusable = -1, kA = 0, kB = 1, kC = 2 };
enum class Answer : uint8_t { Handshake, Refuses, Silent };

struct Functions {
    std::function<SupervisorPolicy(const SupervisorStart&, int64_t)> start = supervisorStart;
    std::function<SupervisorDecision(const SupervisorPolicy&, int64_t)> next = supervisorNext;
    std::function<void(SupervisorPolicy*, const SupervisorEvent&, int64_t)> apply = supervisorApply;
};

struct World {
    std::array<Answer, 3> answer{};
    int64_t now = 0;
    int record = kA;  // the cloud record's server
    int rememberedGood = kUnusable;
    int rememberedMove = kUnusable;
    // The agent.
    SupervisorPolicy policy;
    int target = kA;  // the server the connection record is set to
    int lastGood = kUnusable;
    int storedRead = kUnusable;
    bool open = false;
    int openServer = kUnusable;
    int64_t openedAt = 0;
    // For the invariants.
    std::vector<int64_t> attemptsSinceMove;
    bool stopped = false;
};

// What the invariants found; empty while all hold.
struct Verdict {
    std::string failure;
    bool ok() const { return failure.empty(); }
};

constexpr int64_t kSilentAttempt = 10 * kS;  // the connect deadline

void startAgent(World* w, const Functions& f)
{
    // The start scripts: the stored server when a move set the record to it,
    // the command line's (A) otherwise.
    w->target = w->record != kUnusable && w->record == w->rememberedMove ? w->record : kA;
    w->lastGood = w->rememberedGood;
    w->open = false;
    w->openServer = kUnusable;
    w->stopped = false;
    w->attemptsSinceMove.clear();
    w->policy = f.start({true, w->lastGood != kUnusable, w->target == w->lastGood, kFallback, 11}, w->now);
}

// Carries out one step; false when the step was a Wait (nothing done).
bool carryOut(World* w, const Functions& f, const SupervisorDecision& d, Verdict* v)
{
    SupervisorPolicy& p = w->policy;
    switch (d.step) {
        case Step::Exit:
        case Step::Wait:
            return false;
        case Step::Attempt: {
            if (w->open) v->failure = "an attempt while a connection is open";
            if (w->target == kUnusable) v->failure = "an attempt with no usable server";
            w->attemptsSinceMove.push_back(w->now);
            const size_t n = w->attemptsSinceMove.size();
            if (n >= 3 && w->attemptsSinceMove[n - 1] - w->attemptsSinceMove[n - 3] < 8 * kS)
                v->failure = "three attempts within 8 s";
            const Answer a = w->answer[size_t(std::max(w->target, 0))];
            if (a == Answer::Silent) w->now += kSilentAttempt;
            if (a == Answer::Handshake) {
                w->open = true;
                w->openServer = w->target;
                w->openedAt = w->now;
                w->lastGood = w->rememberedGood = w->target;
                f.apply(&p, {Kind::Connected}, w->now);
            } else {
                f.apply(&p, {Kind::AttemptFailed}, w->now);
            }
            return true;
        }
        case Step::ReadRecord: {
            const bool usable = w->record != kUnusable;
            w->storedRead = w->record;
            const bool same = usable ? p.haveTarget && w->record == w->target : !p.haveTarget;
            const bool good = usable && w->record == w->lastGood;
            f.apply(&p, {Kind::Record, ServerChangeCause::Signal, usable, same, good}, w->now);
            return true;
        }
        case Step::MoveToStored: {
            const bool adopts = p.moveAdopts;
            const bool keep = p.moveSameAsTarget && p.windowRunning;
            const int64_t end = p.windowEndNs;
            w->open = false;
            w->openServer = kUnusable;
            w->target = w->storedRead;
            if (w->target != kUnusable && !adopts) w->rememberedMove = w->target;
            w->attemptsSinceMove.clear();
            f.apply(&p, {Kind::Moved}, w->now);
            if (keep && p.windowRunning && p.windowEndNs != end)
                v->failure = "a move to the server whose window runs moved the window's end";
            return true;
        }
        case Step::ReturnToLastGood:
            if (w->lastGood == kUnusable) v->failure = "a return with no last good server";
            w->open = false;
            w->openServer = kUnusable;
            w->target = w->record = w->rememberedMove = w->lastGood;
            w->attemptsSinceMove.clear();
            f.apply(&p, {Kind::Returned}, w->now);
            return true;
    }
    return false;
}

// Runs the agent's steps until it waits; the decision it waits with.
SupervisorDecision settle(World* w, const Functions& f, Verdict* v)
{
    for (int i = 0; i < 100; ++i) {
        const SupervisorDecision d = f.next(w->policy, w->now);
        if (w->stopped && d.step != Step::Exit) v->failure = "a step other than Exit after a stop";
        if (!carryOut(w, f, d, v)) return d;
        if (!v->ok()) return d;
    }
    v->failure = "more than 100 steps without a wait";
    return {Step::Exit, 0};
}

// The outside events of the walk.
enum class Outside : uint8_t {
    Tick,           // time passes to the agent's next deadline
    ServiceCloses,  // the open connection closes
    MoveToB,        // dxSetCloudServerUrl (record first, then the change)
    MoveToC,
    MoveToUnusable,
    SignalSame,  // SIGUSR1 with the record unchanged
    ReloadToC,   // a local process stores C, then SIGHUP
    ReloadSame,  // SIGHUP with the record unchanged
    Restart,     // the agent stops and starts again (power cut, systemctl restart)
    Stop,        // SIGTERM
};
constexpr Outside kOutside[] = {Outside::Tick,      Outside::ServiceCloses,  Outside::MoveToB,
                                Outside::MoveToC,   Outside::MoveToUnusable, Outside::SignalSame,
                                Outside::ReloadToC, Outside::ReloadSame,     Outside::Restart,
                                Outside::Stop};

void happen(World* w, const Functions& f, Outside o, const SupervisorDecision& waiting)
{
    SupervisorPolicy& p = w->policy;
    auto change = [&](int server, Kind kind) {
        if (server != -2) w->record = server;
        f.apply(&p, {kind, ServerChangeCause::Request}, w->now);
    };
    switch (o) {
        case Outside::Tick:
            if (waiting.untilNs != kNever) w->now = std::max(w->now, waiting.untilNs);
            f.apply(&p, {Kind::Timeout}, w->now);
            break;
        case Outside::ServiceCloses:
            if (!w->open) break;
            w->open = false;
            w->openServer = kUnusable;
            f.apply(&p, {Kind::Closed}, w->now);
            break;
        case Outside::MoveToB:
            change(kB, Kind::Change);
            break;
        case Outside::MoveToC:
            change(kC, Kind::Change);
            break;
        case Outside::MoveToUnusable:
            change(kUnusable, Kind::Change);
            break;
        case Outside::SignalSame:
            change(-2, Kind::Change);
            break;
        case Outside::ReloadToC:
            change(kC, Kind::Reload);
            break;
        case Outside::ReloadSame:
            change(-2, Kind::Reload);
            break;
        case Outside::Restart:
            w->now += kS;
            startAgent(w, f);
            break;
        case Outside::Stop:
            f.apply(&p, {Kind::Stop}, w->now);
            w->stopped = true;
            break;
    }
}

// After the sequence, with nothing more from outside: a server that
// completed a handshake and answers is reached within the window (plus the
// pauses and attempts that may fall into it), unless the agent stopped.
void checkReaches(World w, const Functions& f, Verdict* v)
{
    if (w.stopped) {
        const SupervisorDecision d = settle(&w, f, v);
        if (v->ok() && d.step != Step::Exit) v->failure = "no Exit after a stop";
        return;
    }
    const bool reachable =
        w.rememberedGood != kUnusable && w.answer[size_t(w.rememberedGood)] == Answer::Handshake;
    if (!reachable) return;
    const int64_t deadline = w.now + kFallback + 3 * (12 * kS + kSilentAttempt);
    while (v->ok() && w.now <= deadline) {
        const SupervisorDecision d = settle(&w, f, v);
        if (!v->ok()) return;
        if (w.open) return;
        if (d.step != Step::Wait || d.untilNs == kNever) break;
        happen(&w, f, Outside::Tick, d);
    }
    if (v->ok())
        v->failure =
            "a server that completed a handshake answers, and the agent is not connected after the window";
}

struct Walk {
    size_t sequences = 0;
    std::string firstFailure;
};

void walk(const World& w, const Functions& f, int depth, std::vector<Outside>* path, Walk* out)
{
    if (!out->firstFailure.empty()) return;
    World here = w;
    Verdict v;
    const SupervisorDecision waiting = settle(&here, f, &v);
    auto fail = [&](const std::string& why) {
        // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) of its own
        // inlined operator+ on strings.
        std::string text(why);
        text.append(" after:");
        for (Outside o : *path) {
            text.push_back(' ');
            text.append(std::to_string(int(o)));
        }
        out->firstFailure = text;
    };
    if (!v.ok()) return fail(v.failure);
    if (depth == 0 || here.stopped) {
        ++out->sequences;
        checkReaches(here, f, &v);
        if (!v.ok()) fail(v.failure);
        return;
    }
    for (Outside o : kOutside) {
        World next = here;
        happen(&next, f, o, waiting);
        path->push_back(o);
        walk(next, f, depth - 1, path, out);
        path->pop_back();
    }
}

// Every answering pattern of the three servers in which A answers at first.
Walk walkAll(const Functions& f, int depth)
{
    Walk out;
    const Answer answers[] = {Answer::Handshake, Answer::Refuses, Answer::Silent};
    for (Answer b : answers)
        for (Answer c : answers) {
            World w;
            w.answer = {Answer::Handshake, b, c};
            startAgent(&w, f);
            std::vector<Outside> path;
            walk(w, f, depth, &path, &out);
            if (!out.firstFailure.empty()) return out;
        }
    return out;
}

int walkDepth()
{
    const char* text = std::getenv("TARQ_SUPERVISOR_DEPTH");
    if (text && std::atoi(text) > 0) return std::atoi(text);
#ifdef TARQ_AGENT_EMULATOR
    return 5;  // under an emulator a tenth of the walk, in the same time
#else
    return 6;
#endif
}

TEST(SupervisorWalk, EverySequenceKeepsTheInvariants)
{
    const auto begin = std::chrono::steady_clock::now();
    const int depth = walkDepth();
    const Walk w = walkAll(Functions{}, depth);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(w.firstFailure, "");
    std::printf("supervisor walk: depth %d, %zu sequences of 10 events over 9 server patterns in %.2f s\n",
                depth, w.sequences, seconds);
}

// The walk is worth running only if it catches a policy that breaks a rule:
// each planted bug must fail it.
TEST(SupervisorWalk, CatchesPlantedBugs)
{
    struct Planted {
        const char* what;
        Functions f;
    };
    std::vector<Planted> planted;
    {
        Functions f;
        f.apply = [](SupervisorPolicy* p, const SupervisorEvent& e, int64_t now) {
            supervisorApply(p, e, now);
            if (e.kind == Kind::Moved && p->windowRunning) p->windowEndNs = now + p->fallbackNs;
        };
        planted.push_back({"every move restarts the window", f});
    }
    {
        Functions f;
        f.start = [](SupervisorStart s, int64_t now) {
            s.lastGoodKnown = false;
            return supervisorStart(s, now);
        };
        planted.push_back({"a restart forgets the last good server", f});
    }
    {
        Functions f;
        f.next = [](const SupervisorPolicy& p, int64_t now) {
            SupervisorPolicy q = p;
            q.stopping = false;
            return supervisorNext(q, now);
        };
        planted.push_back({"a stop is not taken", f});
    }
    {
        Functions f;
        f.apply = [](SupervisorPolicy* p, const SupervisorEvent& e, int64_t now) {
            supervisorApply(p, e, now);
            if (e.kind == Kind::Closed || e.kind == Kind::AttemptFailed) p->nextAttemptNs = now;
        };
        planted.push_back({"retries without a pause", f});
    }
    {
        Functions f;
        f.apply = [](SupervisorPolicy* p, const SupervisorEvent& e, int64_t now) {
            supervisorApply(p, e, now);
            if (e.kind == Kind::Closed) p->open = true;
        };
        planted.push_back({"a close is not seen", f});
    }
    for (const Planted& p : planted) {
        const std::string failure = walkAll(p.f, 4).firstFailure;
        EXPECT_NE(failure, "") << p.what;
        std::printf("planted: %s -> %s\n", p.what, failure.c_str());
    }
}

}  // namespace
