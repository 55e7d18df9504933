#include "app/change_policy.h"

ChangeVerdict stepChangePolicy(ChangePolicy* p, ChangeEvent event, int64_t nowNs, const ChangeTimes& times)
{
    switch (event) {
        case ChangeEvent::Change:
            // A change made while a rollback is on its way is undone with it.
            if (p->rollingBack) return ChangeVerdict::None;
            p->pending = true;
            p->countsFromNs = nowNs;
            if (!p->connected && !p->windowOpen) {
                p->windowOpen = true;
                p->lostAtNs = nowNs;
            }
            return ChangeVerdict::None;
        case ChangeEvent::Restarted:
            *p = ChangePolicy{};
            p->pending = true;
            p->windowOpen = true;
            p->lostAtNs = nowNs;
            return ChangeVerdict::None;
        case ChangeEvent::Connected:
            p->connected = true;
            p->countsFromNs = nowNs;
            return ChangeVerdict::None;
        case ChangeEvent::Heard:
            if (!p->pending || p->rollingBack || !p->connected) return ChangeVerdict::None;
            if (nowNs - p->countsFromNs < times.confirmNs) return ChangeVerdict::None;
            *p = ChangePolicy{false, false, true, 0, false, 0};
            return ChangeVerdict::Confirm;
        case ChangeEvent::Lost:
            p->connected = false;
            if (p->pending && !p->windowOpen) {
                p->windowOpen = true;
                p->lostAtNs = nowNs;
            }
            return ChangeVerdict::None;
        case ChangeEvent::Tick:
            if (!p->pending || p->rollingBack || p->connected || !p->windowOpen) return ChangeVerdict::None;
            if (nowNs - p->lostAtNs < times.rollbackNs) return ChangeVerdict::None;
            p->rollingBack = true;
            return ChangeVerdict::RollBack;
        case ChangeEvent::RolledBack: {
            const bool connected = p->connected;
            *p = ChangePolicy{};
            p->connected = connected;
            return ChangeVerdict::None;
        }
    }
    return ChangeVerdict::None;
}

int64_t nextChangeDeadline(const ChangePolicy& p, const ChangeTimes& times)
{
    if (!p.pending || p.rollingBack || p.connected || !p.windowOpen) return -1;
    return p.lostAtNs + times.rollbackNs;
}
