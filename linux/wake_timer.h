// A one-shot timer another thread sleeps on: arming it wakes nobody, and a
// timer disarmed before it expires never wakes its sleeper. What it is for:
// one thread can promise another "wake up if I am not done in N ms" without
// the cost of a wake-up when it is done in time.
#pragma once

struct WakeTimer {
    int fd = -1;
};

void initWakeTimer(WakeTimer* timer);
// Expires ms milliseconds from now (monotonic); 0 expires at once. Arming an
// armed timer restarts it.
void armWakeTimer(WakeTimer* timer, unsigned ms);
// Stops it; an expiry nobody has waited for yet is forgotten.
void disarmWakeTimer(WakeTimer* timer);
// Sleeps until the timer expires (at once when it expired since the last
// wait). One sleeper per timer.
void waitWakeTimer(WakeTimer* timer);
