/*
 * Wraps pthread mutexes that their owner may lock again; a failed call ends the process, so
 * callers check no errors.
 */
#include "linux/mutex.h"

#include <cerrno>

#include "linux/platform_api.h"

void initMutex(Mutex* m)
{
    pthread_mutexattr_t attr;
    TARQ_FATAL_ASSERT(pthread_mutexattr_init(&attr) == 0);
    TARQ_FATAL_ASSERT(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0);
    TARQ_FATAL_ASSERT(pthread_mutex_init(m, &attr) == 0);
    pthread_mutexattr_destroy(&attr);
}

void deleteMutex(Mutex* m)
{
    TARQ_FATAL_ASSERT(pthread_mutex_destroy(m) == 0);
}
void lockMutex(Mutex* m)
{
    TARQ_FATAL_ASSERT(pthread_mutex_lock(m) == 0);
}
void unlockMutex(Mutex* m)
{
    TARQ_FATAL_ASSERT(pthread_mutex_unlock(m) == 0);
}
bool trylockMutex(Mutex* m)
{
    const int ret = pthread_mutex_trylock(m);
    // EBUSY means that another thread holds the mutex; the owner itself gets 0 and must unlock
    // once more.
    TARQ_FATAL_ASSERT(ret == 0 || ret == EBUSY);
    return ret == 0;
}
