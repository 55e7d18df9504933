#include "linux/sem.h"

#include <cerrno>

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

// Tells the CPU that this is a wait loop (less power, and a hyper-thread
// sibling gets the core) where the architecture has such a hint.
static inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && __ARM_ARCH >= 7)
    asm volatile("yield" ::: "memory");
#endif
}

int spinwaitSemaphore(Semaphore* s, int64_t spinNs)
{
    const int64_t start = monotonicNs();
    for (;;) {
        int value = 0;
        // Reading the count first keeps the line shared while nothing is there.
        if (sem_getvalue(s, &value) == 0 && value > 0 && trywaitSemaphore(s)) return 1;
        if (monotonicNs() - start >= spinNs) return 0;
        for (int i = 0; i < 16; ++i)
            cpuRelax();
    }
}
