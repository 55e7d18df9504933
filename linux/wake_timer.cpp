#include "linux/wake_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "linux/platform_api.h"

void initWakeTimer(WakeTimer* timer)
{
    timer->fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    TARQ_FATAL_ASSERT(timer->fd >= 0);
}

static void setTimer(const WakeTimer* timer, long ns)
{
    itimerspec spec{};
    spec.it_value.tv_sec = ns / 1000000000L;
    spec.it_value.tv_nsec = ns % 1000000000L;
    TARQ_FATAL_ASSERT(timerfd_settime(timer->fd, 0, &spec, nullptr) == 0);
}

void armWakeTimer(WakeTimer* timer, unsigned ms)
{
    // A zero it_value would disarm it: the nearest expiry is one nanosecond.
    setTimer(timer, ms == 0 ? 1L : static_cast<long>(ms) * 1000000L);
}

void disarmWakeTimer(WakeTimer* timer)
{
    setTimer(timer, 0);
}

void waitWakeTimer(WakeTimer* timer)
{
    uint64_t expiries = 0;
    ssize_t got;
    while ((got = read(timer->fd, &expiries, sizeof expiries)) < 0 && errno == EINTR) {
    }
    TARQ_FATAL_ASSERT(got == static_cast<ssize_t>(sizeof expiries));
}
