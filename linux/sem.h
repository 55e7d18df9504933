// Unnamed counting semaphores, private to the process.
#pragma once
#include <semaphore.h>

#include <cstdint>

typedef sem_t Semaphore;

void initSemaphore(Semaphore* s, unsigned count);
void deleteSemaphore(Semaphore* s);
void waitSemaphore(Semaphore* s);
void postSemaphore(Semaphore* s);
// 1 when a unit was taken, 0 when the count was zero. Never blocks.
int trywaitSemaphore(Semaphore* s);
// Waits at most ms milliseconds (monotonic clock) for a unit: 1 when one was
// taken, 0 on time-out.
int timedwaitSemaphore(Semaphore* s, unsigned ms);
// The current count (0 while threads wait), for decisions that may be stale.
int semaphoreValue(Semaphore* s);
