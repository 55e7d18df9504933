#include "linux/thread.h"

#include <malloc.h>

#include <cstddef>

#include "linux/platform_api.h"

// One malloc arena for every thread. The JSON trees, which were nearly all of
// the allocations on the request path, live in json/'s chunks, so no thread
// waits on the arena's lock under load; and an arena of its own for each
// thread that once called malloc stays resident while the thread idles. Set
// before main, before any thread exists.
#if defined(M_ARENA_MAX)
[[maybe_unused]] static const int oneArena = mallopt(M_ARENA_MAX, 1);
#endif

int initThread(ThreadRoutine routine, void* arg, ThreadHandle* handle)
{
    return pthread_create(handle, nullptr, routine, arg);
}

int initDetachedThread(ThreadRoutine routine, void* arg)
{
    pthread_attr_t attr;
    TARQ_FATAL_ASSERT(pthread_attr_init(&attr) == 0);
    TARQ_FATAL_ASSERT(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0);
    pthread_t t;
    int ret = pthread_create(&t, &attr, routine, arg);
    pthread_attr_destroy(&attr);
    return ret;
}

void waitForThreadExit(ThreadHandle handle)
{
    TARQ_FATAL_ASSERT(pthread_join(handle, nullptr) == 0);
}

void setThreadName(const char* name)
{
    // The kernel keeps 15 characters and a terminator; a longer name makes
    // the call fail with ERANGE instead of cutting it.
    char cut[16] = {};
    for (size_t i = 0; i + 1 < sizeof cut && name[i] != '\0'; ++i)
        cut[i] = name[i];
    pthread_setname_np(pthread_self(), cut);
}

void blockSignals(const int* signos, int count, sigset_t* set)
{
    sigemptyset(set);
    for (int i = 0; i < count; ++i)
        sigaddset(set, signos[i]);
    TARQ_FATAL_ASSERT(pthread_sigmask(SIG_BLOCK, set, nullptr) == 0);
}

int waitForSignal(const sigset_t* set)
{
    int signo = 0;
    if (sigwait(set, &signo) != 0) return -1;
    return signo;
}
