/*
 * Wraps POSIX semaphores shared by the threads of one process. Waits that a signal interrupts are
 * resumed, and an unexpected error in a wait or post ends the process. The timed wait fixes its
 * end once, on the monotonic clock, so interruptions do not lengthen it.
 */
#include "linux/sem.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "linux/platform_api.h"

void initSemaphore(Semaphore* s, unsigned count)
{
    TARQ_FATAL_ASSERT(sem_init(s, 0, count) == 0);
}
void deleteSemaphore(Semaphore* s)
{
    TARQ_FATAL_ASSERT(sem_destroy(s) == 0);
}

void waitSemaphore(Semaphore* s)
{
    int ret;
    while ((ret = sem_wait(s)) != 0 && errno == EINTR) {
    }
    TARQ_FATAL_ASSERT(ret == 0);
}

void postSemaphore(Semaphore* s)
{
    TARQ_FATAL_ASSERT(sem_post(s) == 0);
}

int trywaitSemaphore(Semaphore* s)
{
    for (;;) {
        if (sem_trywait(s) == 0) return 1;
        if (errno == EAGAIN) return 0;
        TARQ_FATAL_ASSERT(errno == EINTR);
    }
}

int timedwaitSemaphore(Semaphore* s, unsigned ms)
{
    timespec until{};
    TARQ_FATAL_ASSERT(clock_gettime(CLOCK_MONOTONIC, &until) == 0);
    until.tv_sec += time_t(ms / 1000);
    until.tv_nsec += long(ms % 1000) * 1'000'000L;
    // sem_clockwait rejects a nanosecond part of a full second or more: 1500 ms from 10.7 s gives
    // 11 s and 1,200,000,000 ns, carried to 12.2 s.
    if (until.tv_nsec >= 1'000'000'000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1'000'000'000L;
    }
#if defined(__GLIBC__)
    for (;;) {
        if (sem_clockwait(s, CLOCK_MONOTONIC, &until) == 0) return 1;
        if (errno == ETIMEDOUT) return 0;
        TARQ_FATAL_ASSERT(errno == EINTR);
    }
#else
    // Without sem_clockwait (musl) the wait's deadline is on the settable
    // clock: waited in slices of at most a second, each against the
    // monotonic end, a clock moved forward ends no wait early; one moved back
    // lengthens only the slice it falls in.
    for (;;) {
        timespec now{}, slice{};
        TARQ_FATAL_ASSERT(clock_gettime(CLOCK_MONOTONIC, &now) == 0);
        int64_t left = (int64_t(until.tv_sec) - now.tv_sec) * 1'000'000'000 + (until.tv_nsec - now.tv_nsec);
        // At the end, and at once when ms is 0, a last try still takes a unit that is there.
        if (left <= 0) return trywaitSemaphore(s);
        left = std::min<int64_t>(left, 1'000'000'000);
        TARQ_FATAL_ASSERT(clock_gettime(CLOCK_REALTIME, &slice) == 0);
        slice.tv_nsec += long(left % 1'000'000'000);
        // The carry is read before the next line cuts it off: 400,000,000 ns left at .7 s make
        // 1,100,000,000, so one second more and 100,000,000 ns.
        slice.tv_sec += time_t(left / 1'000'000'000 + slice.tv_nsec / 1'000'000'000);
        slice.tv_nsec %= 1'000'000'000;
        if (sem_timedwait(s, &slice) == 0) return 1;
        TARQ_FATAL_ASSERT(errno == ETIMEDOUT || errno == EINTR);
    }
#endif
}

int semaphoreValue(Semaphore* s)
{
    int value = 0;
    // POSIX lets the count be negative while threads wait; that reads as 0 here.
    return sem_getvalue(s, &value) == 0 && value > 0 ? value : 0;
}
