/*
 * Wraps POSIX semaphores: waits broken by a signal are resumed, and failures other than an empty
 * count or a time-out end the process in the wait functions.
 */
#include "linux/sem.h"

#include <cerrno>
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
    // The deadline is absolute and computed once, so resuming after a signal does not lengthen the
    // wait.
    TARQ_FATAL_ASSERT(clock_gettime(CLOCK_MONOTONIC, &until) == 0);
    until.tv_sec += time_t(ms / 1000);
    until.tv_nsec += long(ms % 1000) * 1'000'000L;
    // tv_nsec must stay below one second: 300 ms on the clock plus 900 ms gives 1,200,000,000,
    // which becomes one second more and 200,000,000.
    if (until.tv_nsec >= 1'000'000'000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1'000'000'000L;
    }
    for (;;) {
        if (sem_clockwait(s, CLOCK_MONOTONIC, &until) == 0) return 1;
        if (errno == ETIMEDOUT) return 0;
        TARQ_FATAL_ASSERT(errno == EINTR);
    }
}

int semaphoreValue(Semaphore* s)
{
    int value = 0;
    // POSIX lets sem_getvalue report waiters as a negative number; that and a failed call both
    // become 0.
    return sem_getvalue(s, &value) == 0 && value > 0 ? value : 0;
}
