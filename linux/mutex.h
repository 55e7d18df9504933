// Recursive mutexes. Every lock of the agent's records (the connection's,
// the queues', the forwarding list's) is created here, so each is recursive:
// the WebSocket write path closes the connection while it already holds the
// write lock, and the close takes that lock again. The device build's
// background-command lock (linux/device_seams.cpp) is a plain std::mutex,
// held by nothing that could take it again.
#pragma once
#include <pthread.h>

typedef pthread_mutex_t Mutex;

void initMutex(Mutex* m);
void deleteMutex(Mutex* m);
void lockMutex(Mutex* m);
void unlockMutex(Mutex* m);
// Locks m when nobody else holds it: true, and the caller unlocks it; false
// at once otherwise.
bool trylockMutex(Mutex* m);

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
