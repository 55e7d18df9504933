#include "sdk/supervisor_policy.h"

#include <algorithm>

uint32_t supervisorSeed(const char* deviceId)
{
    // FNV-1a: switches whose MAC addresses differ in one digit still get
    // unrelated pauses.
    uint32_t h = 2166136261u;
    for (const char* p = deviceId ? deviceId : ""; *p; ++p)
        h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    return h ? h : 1;
}

int64_t nextRetryPauseNs(uint32_t* seed)
{
    uint32_t x = *seed ? *seed : 1;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *seed = x;
    // Millisecond steps over the whole range, ends included.
    constexpr uint32_t kSteps = uint32_t(2 * kRetryPauseSpreadNs / 1'000'000) + 1;
    return kRetryPauseMeanNs - kRetryPauseSpreadNs + int64_t(x % kSteps) * 1'000'000;
}

SupervisorPolicy supervisorStart(const SupervisorStart& start, int64_t nowNs)
{
    SupervisorPolicy p;
    p.fallbackNs = start.fallbackNs;
    p.seed = start.seed ? start.seed : 1;
    p.haveTarget = start.haveTarget;
    p.lastGoodKnown = start.lastGoodKnown;
    p.targetIsGood = start.haveTarget && start.targetIsGood;
    p.nextAttemptNs = nowNs;
    if (!p.haveTarget) {
        p.read = RecordRead::Look;
        p.lookAtNs = nowNs;
    }
    if (p.lastGoodKnown && !p.targetIsGood) {
        p.windowRunning = true;
        p.windowEndNs = nowNs + p.fallbackNs;
    }
    return p;
}

SupervisorDecision supervisorNext(const SupervisorPolicy& p, int64_t nowNs)
{
    if (p.stopping) return {SupervisorStep::Exit, 0};
    if (p.read != RecordRead::None && (p.read != RecordRead::Look || nowNs >= p.lookAtNs))
        return {SupervisorStep::ReadRecord, 0};
    if (p.moveWanted) return {SupervisorStep::MoveToStored, 0};
    if (p.windowRunning && !p.open && nowNs >= p.windowEndNs) return {SupervisorStep::ReturnToLastGood, 0};
    if (!p.open && p.haveTarget && nowNs >= p.nextAttemptNs) return {SupervisorStep::Attempt, 0};
    int64_t until = kNever;
    if (!p.open && p.haveTarget) until = std::min(until, p.nextAttemptNs);
    if (p.windowRunning && !p.open) until = std::min(until, p.windowEndNs);
    if (p.read == RecordRead::Look) until = std::min(until, p.lookAtNs);
    return {SupervisorStep::Wait, until};
}

// The record just read decides whether, and how, the agent moves.
static void takeRecord(SupervisorPolicy* p, const SupervisorEvent& e, int64_t nowNs)
{
    const RecordRead read = p->read;
    p->read = RecordRead::None;
    bool move = true;
    ServerChangeCause cause = p->readCause;
    switch (read) {
        case RecordRead::Look:
            // No usable server yet: look again after a pause.
            move = e.usable;
            if (!move) {
                p->read = RecordRead::Look;
                p->lookAtNs = nowNs + nextRetryPauseNs(&p->seed);
            }
            cause = ServerChangeCause::Signal;
            break;
        case RecordRead::Reload:
            move = e.usable && !e.sameAsTarget;
            cause = ServerChangeCause::Reload;
            break;
        case RecordRead::Change:
        case RecordRead::None:
            break;
    }
    if (!move) return;
    p->moveWanted = true;
    p->moveUsable = e.usable;
    p->moveSameAsTarget = e.sameAsTarget;
    p->moveIsLastGood = e.usable && e.isLastGood;
    p->moveAdopts = read == RecordRead::Look;
    p->moveCause = cause;
}

static void retargeted(SupervisorPolicy* p, int64_t nowNs)
{
    p->open = false;
    p->afterClose = false;
    p->attemptAtOnce = false;
    p->openedAtOnceNs = -1;
    p->nextAttemptNs = nowNs;
}

void supervisorApply(SupervisorPolicy* p, const SupervisorEvent& e, int64_t nowNs)
{
    switch (e.kind) {
        case SupervisorEventKind::Connected:
            p->open = true;
            p->openedAtOnceNs = p->attemptAtOnce ? nowNs : -1;
            p->attemptAtOnce = false;
            p->afterClose = false;
            p->targetIsGood = p->lastGoodKnown = true;
            p->windowRunning = false;
            return;
        case SupervisorEventKind::AttemptFailed:
            p->attemptAtOnce = false;
            p->nextAttemptNs = nowNs + nextRetryPauseNs(&p->seed);
            return;
        case SupervisorEventKind::Closed: {
            if (!p->open) return;
            p->open = false;
            p->afterClose = true;
            const bool quick = p->openedAtOnceNs >= 0 && nowNs - p->openedAtOnceNs < kQuickCloseNs;
            p->openedAtOnceNs = -1;
            p->attemptAtOnce = !quick;
            p->nextAttemptNs = quick ? nowNs + nextRetryPauseNs(&p->seed) : nowNs;
            return;
        }
        case SupervisorEventKind::Change:
            // A pending read of any kind becomes the change's: it moves in any case.
            p->read = RecordRead::Change;
            p->readCause = e.cause;
            return;
        case SupervisorEventKind::Reload:
            if (p->read == RecordRead::None || p->read == RecordRead::Look) p->read = RecordRead::Reload;
            return;
        case SupervisorEventKind::Stop:
            p->stopping = true;
            return;
        case SupervisorEventKind::Record:
            takeRecord(p, e, nowNs);
            return;
        case SupervisorEventKind::Moved: {
            p->moveWanted = false;
            const bool keepWindow = p->moveSameAsTarget && p->windowRunning;
            p->haveTarget = p->moveUsable;
            p->targetIsGood = p->moveIsLastGood;
            if (p->moveIsLastGood || !p->lastGoodKnown)
                p->windowRunning = false;
            else if (!keepWindow) {
                p->windowRunning = true;
                p->windowEndNs = nowNs + p->fallbackNs;
            }
            // With no usable server the agent waits for the next move (or the window's end).
            if (p->read == RecordRead::Look && p->haveTarget) p->read = RecordRead::None;
            retargeted(p, nowNs);
            return;
        }
        case SupervisorEventKind::Returned:
            p->haveTarget = p->targetIsGood = true;
            p->windowRunning = false;
            retargeted(p, nowNs);
            return;
        case SupervisorEventKind::Timeout:
            return;
    }
}
