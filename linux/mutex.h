// Recursive mutexes. Every mutex of the agent is created here, so every one is
// recursive: the WebSocket write path closes the connection while it already
// holds the write lock, and the close takes that lock again.
#pragma once
#include <pthread.h>

typedef pthread_mutex_t Mutex;

void initMutex(Mutex* m);
void deleteMutex(Mutex* m);
void lockMutex(Mutex* m);
void unlockMutex(Mutex* m);

// Scope guard for the common "lock for this block" case.
class MutexGuard {
   public:
    explicit MutexGuard(Mutex* m) : m_(m) { lockMutex(m_); }
    ~MutexGuard() { unlockMutex(m_); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

   private:
    Mutex* m_;
};
